// The shared pieces of every view.
export * from "./commands";
export * from "./constants";
export * from "./events";
export * from "./format";
export * from "./hooks";
export * from "./library";
export * from "./record_keys";
export * from "./search";
export * from "./theme";
export * from "./transport";
export type * from "./types";
