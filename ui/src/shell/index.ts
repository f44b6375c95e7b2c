// The shared pieces of every view.
export * from "./constants";
export * from "./format";
export * from "./hooks";
export * from "./library";
export * from "./search";
export * from "./theme";
export * from "./transport";
export type * from "./types";
