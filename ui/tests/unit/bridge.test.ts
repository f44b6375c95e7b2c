// The transport against the real bridge: the host object carries only label and platform, so calls
// go out as requests to the ipc scheme and events come in through `dispatch`.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Transport = typeof import("../../src/shell/transport");

async function load(host: Record<string, unknown>): Promise<Transport> {
  vi.resetModules();
  window.__TAVRINE__ = host;
  return import("../../src/shell/transport");
}

function answer(status: number, type: string, body: BodyInit) {
  return new Response(body, { status, headers: { "Content-Type": type } });
}

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});

describe("the real bridge", () => {
  it("posts JSON arguments to the ipc scheme and reads each kind of answer", async () => {
    const t = await load({ label: "main", platform: "linux" });
    expect(t.inShell).toBe(true);
    fetchMock.mockResolvedValueOnce(answer(200, "application/json", '{"indexed":3}'));
    await expect(t.invoke("status")).resolves.toEqual({ indexed: 3 });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("ipc://localhost/status");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json" });
    // A command called without arguments still sends an (empty) argument object.
    expect(init.body).toBe("{}");

    fetchMock.mockResolvedValueOnce(answer(200, "application/json", "null"));
    await expect(t.invoke("set_favorite", { id: 7, value: true })).resolves.toBeNull();
    expect(fetchMock.mock.calls[1][0]).toBe("ipc://localhost/set_favorite");
    expect(fetchMock.mock.calls[1][1].body).toBe('{"id":7,"value":true}');

    fetchMock.mockResolvedValueOnce(answer(200, "application/json", "null"));
    await expect(t.invoke("retry_failed")).resolves.toBeNull();

    fetchMock.mockResolvedValueOnce(answer(400, "text/plain; charset=utf-8", "No capture is open"));
    await expect(t.invoke("capture_image")).rejects.toBe("No capture is open");

    fetchMock.mockResolvedValueOnce(answer(200, "application/octet-stream", new Uint8Array([137, 80])));
    const bytes = (await t.invoke("capture_image")) as ArrayBuffer;
    expect([...new Uint8Array(bytes)]).toEqual([137, 80]);
  });

  it("sends raw bodies with their headers, to ipcBase when the host names one", async () => {
    const t = await load({ label: "editor", platform: "linux", ipcBase: "http://127.0.0.1:9/ipc/" });
    fetchMock.mockResolvedValueOnce(answer(200, "application/json", '"/home/a/Tavrine Capture.png"'));
    const body = new Uint8Array([137, 80, 78, 71]);
    await expect(t.invokeWithHeaders("save_capture", body, { "x-action": "copy" })).resolves.toBe(
      "/home/a/Tavrine Capture.png",
    );
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:9/ipc/save_capture");
    expect(init.headers).toEqual({ "x-action": "copy", "Content-Type": "application/octet-stream" });
    expect(init.body).toBe(body);
  });

  it("sends a Blob body as its bytes, never as a Blob", async () => {
    const t = await load({ label: "editor", platform: "linux" });
    fetchMock.mockResolvedValueOnce(answer(200, "application/json", "null"));
    const blob = new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });
    await t.invokeWithHeaders("capture_text", blob, { "x-format": "plain" });
    const [, init] = fetchMock.mock.calls[0];
    expect(init.body).not.toBeInstanceOf(Blob);
    expect(init.body).toBeInstanceOf(Uint8Array);
    expect([...init.body]).toEqual([137, 80, 78, 71]);
  });

  it.each([
    ["/home/ana/shot.png", "asset://localhost/home/ana/shot.png"],
    ["/home/ana/My Shots/a#1 (2)'s*.png", "asset://localhost/home/ana/My%20Shots/a%231%20%282%29%27s%2A.png"],
    ["/tmp/100%/ü?.png", "asset://localhost/tmp/100%25/%C3%BC%3F.png"],
    ["", ""],
  ])("assetUrl(%j) is %j", async (path, url) => {
    const t = await load({ label: "main", platform: "linux" });
    expect(t.assetUrl(path)).toBe(url);
  });

  it("delivers dispatched events to every listener of the name until it stops", async () => {
    const t = await load({ label: "main", platform: "linux" });
    const seen: string[] = [];
    const stopA = await t.subscribe("indexing-progress", (p) => seen.push(`a:${JSON.stringify(p)}`));
    await t.subscribe("indexing-progress", (p) => seen.push(`b:${JSON.stringify(p)}`));
    await t.subscribe("library-changed", () => seen.push("other"));
    window.__TAVRINE__!.dispatch!("indexing-progress", { indexed: 1 });
    stopA();
    window.__TAVRINE__!.dispatch!("indexing-progress", null);
    expect(seen).toEqual(['a:{"indexed":1}', 'b:{"indexed":1}', "b:null"]);
  });

  it("uses a stand-in's own functions when it brings them", async () => {
    const invoke = vi.fn().mockResolvedValue(["x"]);
    const t = await load({ label: "quick", platform: "linux", invoke, assetUrl: (p: string) => `blob:${p}` });
    await expect(t.invoke("folders")).resolves.toEqual(["x"]);
    expect(invoke).toHaveBeenCalledWith("folders", {});
    await t.invoke("add_folder", { path: "/a" });
    expect(invoke).toHaveBeenLastCalledWith("add_folder", { path: "/a" });
    expect(t.assetUrl("/a b")).toBe("blob:/a b");
    expect(t.shellLabel()).toBe("quick");
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
