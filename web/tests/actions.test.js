import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import jsQR from "jsqr";
import {
  calls,
  close_page,
  kPayload,
  kReadyStatus,
  kStartMs,
  open_page,
  set_reply,
  settle,
  start,
  text,
  wait_for,
} from "./harness.js";

let fixture;
before(async () => (fixture = await start()));
after(() => fixture?.stop());

const pair_enabled = () => !document.getElementById("pair").disabled;

describe("revocation", () => {
  const status = {
    ...kReadyStatus,
    devices: [{ id: "phone-1", name: "Pixel 8", platform: "android", state: "ACTIVE" }],
  };

  const cases = [
    { name: "cancelled", answer: false, revokes: [] },
    { name: "confirmed", answer: true, revokes: [{ deviceId: "phone-1" }] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await open_page(fixture, {
        replies: { get_receiver_status: { value: status }, dialog_message: { value: c.answer } },
      });
      await wait_for(page, () => document.querySelector("#devices button") !== null);
      const polls_before = (await calls(page, "get_receiver_status")).length;
      await page.locator("#devices button").click();
      await wait_for(page, () =>
        window.__bridge.calls.some((call) => call.command === "dialog_message"),
      );
      assert.deepEqual(
        (await calls(page, "dialog_message")).map((call) => call.args),
        [
          {
            message:
              "Revoke this device? Existing backups are kept. The phone will need to pair again.",
            title: "Revoke",
            kind: "warning",
            buttons: "ok_cancel",
          },
        ],
      );
      // The dialog's answer and anything the page does with it settle within the click's task,
      // so the calls are complete here.
      if (c.answer) {
        // The page polls again at once to show the device as revoked.
        await wait_for(
          page,
          (n) =>
            window.__bridge.calls.filter((x) => x.command === "get_receiver_status").length > n,
          polls_before,
        );
      }
      assert.deepEqual(
        (await calls(page, "revoke_paired_device")).map((call) => call.args),
        c.revokes,
      );
      await close_page(page);
    });
  }

  test("a failed revocation goes to the error line", async () => {
    const page = await open_page(fixture, {
      replies: {
        get_receiver_status: { value: status },
        dialog_message: { value: true },
        revoke_paired_device: { error: "database is locked" },
      },
    });
    await wait_for(page, () => document.querySelector("#devices button") !== null);
    await page.locator("#devices button").click();
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "Error: database is locked");
    await close_page(page);
  });
});

describe("folder choice", () => {
  test("cancelling the picker changes nothing", async () => {
    const page = await open_page(fixture, { replies: { dialog_open: { value: null } } });
    await wait_for(page, () => document.getElementById("folder").textContent !== "");
    await page.locator("#choose-folder").click();
    await wait_for(page, () =>
      window.__bridge.calls.some((call) => call.command === "dialog_open"),
    );
    assert.deepEqual(
      (await calls(page, "dialog_open")).map((call) => call.args),
      [{ directory: true, multiple: false, title: "Receive directory" }],
    );
    assert.deepEqual(await calls(page, "set_receive_root"), []);
    assert.equal(await text(page, "#folder"), "/home/user/Pictures/Ostrevo");
    assert.equal(await text(page, "#folder-status"), "");
    await close_page(page);
  });

  test("a double click opens one picker, and the button works again once it closes", async () => {
    const page = await open_page(fixture, { replies: { dialog_open: { hold: true } } });
    // The ready status moves the button down; its place is final once the pairing button is on.
    await wait_for(page, pair_enabled);
    const box = await page.locator("#choose-folder").boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.dblclick(x, y);
    assert.equal((await calls(page, "dialog_open")).length, 1);

    await settle(page, "dialog_open", { value: null });
    await wait_for(page, () => !document.getElementById("choose-folder").disabled);
    await page.mouse.click(x, y);
    assert.equal((await calls(page, "dialog_open")).length, 2);
    await close_page(page);
  });

  test("a chosen folder shows the directory the native side stored", async () => {
    const page = await open_page(fixture, {
      stored: "zh",
      replies: {
        dialog_open: { value: "/home/user/../user/Photos/" },
        set_receive_root: { value: "/home/user/Photos" },
      },
    });
    await page.locator("#choose-folder").click();
    await wait_for(page, () => document.getElementById("folder-status").textContent !== "");
    assert.deepEqual(
      (await calls(page, "set_receive_root")).map((call) => call.args),
      [{ path: "/home/user/../user/Photos/" }],
    );
    assert.equal(await text(page, "#folder"), "/home/user/Photos");
    assert.equal(await text(page, "#folder-status"), "已保存，重启应用后生效。");
    await close_page(page);
  });

  test("a refused folder keeps the old one and shows the error", async () => {
    const page = await open_page(fixture, {
      replies: {
        dialog_open: { value: "relative" },
        set_receive_root: { error: "Receive directory must be absolute" },
      },
    });
    await wait_for(page, () => document.getElementById("folder").textContent !== "");
    await page.locator("#choose-folder").click();
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "Error: Receive directory must be absolute");
    assert.equal(await text(page, "#folder"), "/home/user/Pictures/Ostrevo");
    assert.equal(await text(page, "#folder-status"), "");
    await close_page(page);
  });

  test("a folder chosen before a language switch lands in the new page", async () => {
    const page = await open_page(fixture, {
      replies: { dialog_open: { value: "/srv/photos" }, set_receive_root: { hold: true } },
    });
    await page.locator("#choose-folder").click();
    await page.locator("#language").selectOption("zh");
    await wait_for(page, () => document.getElementById("folder").textContent !== "");
    await settle(page, "set_receive_root", { value: "/srv/photos" });
    await wait_for(page, () => document.getElementById("folder-status").textContent !== "");
    assert.equal(await text(page, "#folder"), "/srv/photos");
    assert.equal(await text(page, "#folder-status"), "已保存，重启应用后生效。");
    await close_page(page);
  });

  test("a failing first read of the folder goes to the error line", async () => {
    const page = await open_page(fixture, {
      replies: {
        get_receive_root: { error: "接收目录状态不可用" },
        get_receiver_status: { hold: true },
      },
    });
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "Error: 接收目录状态不可用");
    await close_page(page);
  });
});

// Reads the canvas back as RGBA pixels, with a white border added so the decoder finds the
// finder patterns despite the one-module quiet zone.
async function decode_qr(page) {
  const { width, height, pixels } = await page.locator("#qr canvas").evaluate((canvas) => {
    const border = 20;
    const padded = document.createElement("canvas");
    padded.width = canvas.width + 2 * border;
    padded.height = canvas.height + 2 * border;
    const context = padded.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, padded.width, padded.height);
    context.drawImage(canvas, border, border);
    const image = context.getImageData(0, 0, padded.width, padded.height);
    return { width: image.width, height: image.height, pixels: Array.from(image.data) };
  });
  const code = jsQR(Uint8ClampedArray.from(pixels), width, height);
  assert.ok(code, "no QR code found in the canvas");
  return code.data;
}

describe("pairing", () => {
  test("the QR code carries the payload's compact JSON and the expiry is shown", async () => {
    const page = await open_page(fixture);
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();
    assert.equal(await decode_qr(page), JSON.stringify(kPayload));
    const expected = await page.evaluate(
      (seconds) => `Expires ${new Date(seconds * 1000).toLocaleTimeString()}`,
      kPayload.expiresAt,
    );
    assert.equal(await text(page, "#pair-status"), expected);
    assert.equal(await page.locator("#pair").isDisabled(), false);
    await close_page(page);
  });

  test("keys keep the order in which they arrived", async () => {
    const reordered = { expiresAt: kPayload.expiresAt, pairingId: "ab", version: 1 };
    const page = await open_page(fixture, {
      replies: { create_pairing_payload: { value: reordered } },
    });
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();
    assert.equal(
      await decode_qr(page),
      `{"expiresAt":${kPayload.expiresAt},"pairingId":"ab","version":1}`,
    );
    await close_page(page);
  });

  test("the code is retired within one second of expiresAt", async () => {
    const expires_at = kStartMs / 1000 + 30;
    const page = await open_page(fixture, {
      replies: { create_pairing_payload: { value: { ...kPayload, expiresAt: expires_at } } },
    });
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();

    // A check one second before expiry leaves the code on show; the next one, at the moment
    // of expiry, retires it.
    await page.clock.pauseAt(expires_at * 1000 - 1000);
    await page.clock.runFor(999);
    assert.equal(await page.locator("#qr canvas").count(), 1);
    assert.match(await text(page, "#pair-status"), /^Expires /);

    await page.clock.runFor(1);
    assert.equal(await page.locator("#qr canvas").count(), 0);
    assert.equal(await text(page, "#qr"), "Generate a QR code");
    assert.equal(await text(page, "#pair-status"), "QR expired or consumed. Generate a new one.");
    await close_page(page);
  });

  test("a language switch drops the code on show and a pairing answer still out", async () => {
    const page = await open_page(fixture);
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();

    await set_reply(page, "create_pairing_payload", { hold: true });
    await page.locator("#pair").click();
    await page.locator("#language").selectOption("zh");
    assert.equal(await page.locator("#qr canvas").count(), 0);
    assert.equal(await text(page, "#qr"), "请生成配对二维码");

    await settle(page, "create_pairing_payload", { value: kPayload });
    // A press in the new render shows its own answer; the late one must not have come first.
    await set_reply(page, "create_pairing_payload", {
      error: "Receiver is unavailable; check receiver.log",
    });
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "错误: Receiver is unavailable; check receiver.log");
    assert.equal(await page.locator("#qr canvas").count(), 0);
    assert.equal(await text(page, "#pair-status"), "");

    // Nothing is held either: the expiry check never retires anything.
    await page.clock.pauseAt((kPayload.expiresAt + 1) * 1000);
    await page.clock.runFor(1000);
    assert.equal(await text(page, "#pair-status"), "");
    await close_page(page);
  });

  test("a failed pairing keeps the code on show and enables the button again", async () => {
    const page = await open_page(fixture);
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();
    await set_reply(page, "create_pairing_payload", { hold: true });
    await page.locator("#pair").click();
    assert.equal(await page.locator("#pair").isDisabled(), true);
    await settle(page, "create_pairing_payload", {
      error: "Receiver is unavailable; check receiver.log",
    });
    await wait_for(page, pair_enabled);
    assert.equal(await text(page, "#error"), "Error: Receiver is unavailable; check receiver.log");
    assert.equal(await page.locator("#qr canvas").count(), 1);
    await close_page(page);
  });

  test("a payload too long for any QR version is a failure, nothing is held", async () => {
    const page = await open_page(fixture, {
      replies: { create_pairing_payload: { value: { ...kPayload, pairingId: "x".repeat(4000) } } },
    });
    await wait_for(page, pair_enabled);
    await page.locator("#pair").click();
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.match(await text(page, "#error"), /^Error: ./);
    assert.equal(await page.locator("#qr canvas").count(), 0);
    assert.equal(await text(page, "#pair-status"), "");
    await close_page(page);
  });
});
