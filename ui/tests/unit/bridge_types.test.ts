// The typed bridge as the type check sees it: a command or event name outside the maps, missing or
// stray arguments, and a payload used as the wrong type fail to compile. The calls run against a
// stand-in, so the file also checks that the lists of names hold each name once.
import { describe, expect, expectTypeOf, it, vi } from "vitest";

import { COMMAND_NAMES, HOST_COMMAND_NAMES } from "../../src/shell/commands";
import { EVENT_NAMES } from "../../src/shell/events";
import { RECORD_KEYS } from "../../src/shell/record_keys";
import type { SearchAnswer, Status, UpdateProgress } from "../../src/shell/types";

type Transport = typeof import("../../src/shell/transport");

async function load(): Promise<Transport> {
  vi.resetModules();
  window.__TAVRINE__ = { label: "main", platform: "linux", invoke: vi.fn().mockResolvedValue(null) };
  return import("../../src/shell/transport");
}

describe("the typed bridge", () => {
  it("types each command's arguments and answer", async () => {
    const t = await load();
    expectTypeOf(t.invoke("status")).resolves.toEqualTypeOf<Status>();
    expectTypeOf(t.invoke("search", { request: {} as never })).resolves.toEqualTypeOf<SearchAnswer>();
    expectTypeOf(t.invoke("pending_capture")).resolves.toMatchTypeOf<{ path: string } | null>();
    await t.invoke("complete_onboarding");
    await t.invoke("complete_onboarding", { folder: null });
    // @ts-expect-error: no such command
    await t.invoke("statuss");
    // @ts-expect-error: a command with arguments needs them
    await t.invoke("preview");
    // @ts-expect-error: an argument of the wrong type
    await t.invoke("preview", { id: "7" });
    // @ts-expect-error: an argument the command does not read
    await t.invoke("status", { a: 1 });
    // @ts-expect-error: a raw-body command is not called with JSON arguments
    await t.invoke("save_capture", {});
    // @ts-expect-error: a header value the command does not know
    await t.invokeWithHeaders("capture_text", new Uint8Array(), { "x-format": "html" });
  });

  it("types each event's payload", async () => {
    const t = await load();
    const stops = [
      await t.subscribe("update-progress", (p) => expectTypeOf(p).toEqualTypeOf<UpdateProgress>()),
      await t.subscribe("indexing-progress", (p) => expectTypeOf(p).toEqualTypeOf<Status>()),
      await t.subscribe("shortcut-error", (p) => expectTypeOf(p).toEqualTypeOf<string>()),
      // @ts-expect-error: no such event
      await t.subscribe("indexing_progress", () => {}),
    ];
    for (const stop of stops) stop();
  });

  it("lists every name and key once", () => {
    const lists: readonly (readonly string[])[] = [COMMAND_NAMES, HOST_COMMAND_NAMES, EVENT_NAMES, ...Object.values(RECORD_KEYS)];
    for (const list of lists) expect(new Set(list).size).toBe(list.length);
    expect(COMMAND_NAMES.filter((n) => (HOST_COMMAND_NAMES as readonly string[]).includes(n))).toEqual([]);
  });
});
