import { describe, expect, it } from "vitest";

import { assetUrl, inShell, invoke, invokeWithHeaders, subscribe } from "../../src/shell/transport";

describe("outside the shell", () => {
  it("fails every call with the browser texts and gives no assets", async () => {
    expect(inShell).toBe(false);
    await expect(invoke("status")).rejects.toThrow(
      "Open the installed Tavrine app. The browser view cannot access your library.",
    );
    await expect(invokeWithHeaders("save_capture", new Uint8Array([1]), { "x-action": "save" })).rejects.toThrow(
      "Desktop app required",
    );
    expect(assetUrl("/home/ana/a.png")).toBe("");
    const stop = await subscribe("library-changed", () => {});
    expect(typeof stop).toBe("function");
  });
});
