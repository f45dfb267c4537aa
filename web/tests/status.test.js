import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  calls,
  close_page,
  kReadyStatus,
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

const kPollMs = 2000;

async function poll_count(page) {
  return (await calls(page, "get_receiver_status")).length;
}

const badge = (page) =>
  page.locator("#service").evaluate((element) => ({
    text: element.textContent,
    offline: element.classList.contains("offline"),
    status: element.classList.contains("status"),
    pair_disabled: document.getElementById("pair").disabled,
  }));

describe("readiness", () => {
  const cases = [
    { ready: true, want: { text: "Receiver ready", offline: false, pair_disabled: false } },
    { ready: false, want: { text: "Receiver unavailable", offline: true, pair_disabled: true } },
  ];
  for (const c of cases) {
    test(`ready ${c.ready}`, async () => {
      const page = await open_page(fixture, {
        replies: { get_receiver_status: { value: { ...kReadyStatus, ready: c.ready } } },
      });
      await wait_for(
        page,
        () => document.getElementById("service").textContent !== "Checking receiver\u2026",
      );
      assert.deepEqual(await badge(page), { ...c.want, status: true });
      await close_page(page);
    });
  }

  test("ready after unavailable removes the offline look and enables pairing", async () => {
    const page = await open_page(fixture, {
      replies: { get_receiver_status: { value: { ...kReadyStatus, ready: false } } },
    });
    await wait_for(page, () => document.getElementById("service").classList.contains("offline"));
    await set_reply(page, "get_receiver_status", { value: kReadyStatus });
    await page.clock.runFor(kPollMs);
    await wait_for(page, () => !document.getElementById("service").classList.contains("offline"));
    assert.deepEqual(await badge(page), {
      text: "Receiver ready",
      offline: false,
      status: true,
      pair_disabled: false,
    });
    await close_page(page);
  });

  test("a failing poll after ready keeps the last lists and shows the error", async () => {
    const status = {
      ...kReadyStatus,
      devices: [{ id: "d1", name: "Pixel", platform: "android", state: "ACTIVE" }],
    };
    const page = await open_page(fixture, { replies: { get_receiver_status: { value: status } } });
    await wait_for(page, () => document.querySelector("#devices .row") !== null);
    await set_reply(page, "get_receiver_status", { error: "database is locked" });
    await page.clock.runFor(kPollMs);
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "Error: database is locked");
    assert.deepEqual(await badge(page), {
      text: "Receiver unavailable",
      offline: true,
      status: true,
      pair_disabled: true,
    });
    assert.equal(await text(page, "#address"), "192.168.1.20:43821");
    assert.equal(await text(page, "#devices"), "Pixel · android · ActiveRevoke");
    await close_page(page);
  });

  test("the error field is shown as it comes and null clears an earlier error", async () => {
    const page = await open_page(fixture, {
      stored: "zh",
      replies: { get_receiver_status: { error: "poisoned lock: another task failed inside" } },
    });
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "错误: poisoned lock: another task failed inside");

    const stopped = "Receiver stopped. See receiver.log; port 43821 may already be in use.";
    await set_reply(page, "get_receiver_status", {
      value: { ...kReadyStatus, ready: false, error: stopped },
    });
    await page.clock.runFor(kPollMs);
    await wait_for(page, (t) => document.getElementById("error").textContent === t, stopped);

    await set_reply(page, "get_receiver_status", { value: kReadyStatus });
    await page.clock.runFor(kPollMs);
    await wait_for(page, () => document.getElementById("error").textContent === "");
    assert.equal(await text(page, "#service"), "接收服务已就绪");
    await close_page(page);
  });
});

describe("device and batch lists", () => {
  test("empty lists show their lines", async () => {
    const page = await open_page(fixture);
    await wait_for(page, () => document.querySelector("#batches .row") !== null);
    const lines = await page.evaluate(() =>
      ["devices", "batches"].map((id) => {
        const line = document.getElementById(id).firstElementChild;
        return [line.className, line.textContent, document.getElementById(id).children.length];
      }),
    );
    assert.deepEqual(lines, [
      ["muted row", "No paired devices", 1],
      ["muted row", "No batches yet", 1],
    ]);
    await close_page(page);
  });

  test("device rows in order, with a button only for ACTIVE devices", async () => {
    const page = await open_page(fixture, {
      stored: "zh",
      replies: {
        get_receiver_status: {
          value: {
            ...kReadyStatus,
            devices: [
              { id: "a", name: "Pixel 8", platform: "android", state: "ACTIVE" },
              { id: "b", name: "Old phone", platform: "ios", state: "REVOKED" },
            ],
          },
        },
      },
    });
    await wait_for(page, () => document.querySelectorAll("#devices .row").length === 2);
    const rows = await page.locator("#devices > div").evaluateAll((elements) =>
      elements.map((row) => ({
        class: row.className,
        text: row.firstChild.textContent,
        buttons: [...row.querySelectorAll("button")].map((b) => [b.className, b.textContent]),
      })),
    );
    assert.deepEqual(rows, [
      { class: "row", text: "Pixel 8 · android · 已授权", buttons: [["text-button", "撤销授权"]] },
      { class: "row", text: "Old phone · ios · 已撤销", buttons: [] },
    ]);
    await close_page(page);
  });

  const batch = (fields) => ({
    id: "b",
    device_name: "Pixel 8",
    directory: "DCIM/Camera",
    total: 10,
    published: 3,
    received_bytes: 0,
    total_bytes: 0,
    ...fields,
  });
  const batch_cases = [
    {
      name: "the worked example",
      batch: batch({ received_bytes: 13107200, total_bytes: 41943040 }),
      counts: "3/10 verified · 12.5 / 40.0 MiB",
      max: 41943040,
      value: 13107200,
    },
    {
      name: "no bytes at all",
      batch: batch({ total: 0, published: 0 }),
      counts: "0/0 verified · 0.0 / 0.0 MiB",
      max: 1,
      value: 0,
    },
    {
      name: "one and a half MiB",
      batch: batch({ received_bytes: 1572864, total_bytes: 3145728 }),
      counts: "3/10 verified · 1.5 / 3.0 MiB",
      max: 3145728,
      value: 1572864,
    },
    {
      name: "rounding to the nearest tenth",
      batch: batch({ received_bytes: 1101005, total_bytes: 1153434 }),
      counts: "3/10 verified · 1.1 / 1.1 MiB",
      max: 1153434,
      value: 1101005,
    },
  ];
  test("batch entries", async () => {
    const page = await open_page(fixture, {
      replies: {
        get_receiver_status: {
          value: { ...kReadyStatus, batches: batch_cases.map((c) => c.batch) },
        },
      },
    });
    await wait_for(page, () => document.querySelector("#batches .batch") !== null);
    const entries = await page.locator("#batches > div").evaluateAll((elements) =>
      elements.map((entry) => ({
        class: entry.className,
        text: entry.firstChild.textContent,
        counts: [entry.children[0].className, entry.children[0].textContent],
        bar: [entry.children[1].tagName, entry.children[1].max, entry.children[1].value],
      })),
    );
    assert.equal(entries.length, batch_cases.length);
    batch_cases.forEach((c, i) =>
      assert.deepEqual(
        entries[i],
        {
          class: "batch",
          text: "Pixel 8 · DCIM/Camera",
          counts: ["small", c.counts],
          bar: ["PROGRESS", c.max, c.value],
        },
        c.name,
      ),
    );
    await close_page(page);
  });

  test("phone-supplied texts are shown as text, never as markup", async () => {
    const markup = '<img src=x onerror="window.__injected=1">';
    const page = await open_page(fixture, {
      replies: {
        get_receive_root: { value: `/home/${markup}` },
        get_receiver_status: {
          value: {
            ...kReadyStatus,
            address: `${markup}:43821`,
            error: `<b>${markup}</b>`,
            devices: [
              { id: markup, name: markup, platform: `<script>x()</script>`, state: "ACTIVE" },
            ],
            batches: [batch({ device_name: markup, directory: `<i>${markup}</i>` })],
          },
        },
      },
    });
    await wait_for(page, () => document.querySelector("#batches .batch") !== null);
    assert.equal(
      await text(page, "#devices .row"),
      `${markup} · <script>x()</script> · ActiveRevoke`,
    );
    assert.equal(
      await text(page, "#batches .batch"),
      `${markup} · <i>${markup}</i>3/10 verified · 0.0 / 0.0 MiB`,
    );
    assert.equal(await text(page, "#error"), `<b>${markup}</b>`);
    assert.equal(await text(page, "#folder"), `/home/${markup}`);
    assert.equal(await text(page, "#address"), `${markup}:43821`);
    const injected = await page.evaluate(() => ({
      elements: document.querySelectorAll("#app img, #app script, #app b, #app i").length,
      flag: window.__injected ?? null,
    }));
    assert.deepEqual(injected, { elements: 0, flag: null });
    await close_page(page);
  });
});

describe("poll timing", () => {
  test("a poll slower than two seconds is never joined by another", async () => {
    const page = await open_page(fixture, { replies: { get_receiver_status: { hold: true } } });
    assert.equal(await poll_count(page), 1);
    await page.clock.runFor(5 * kPollMs);
    assert.equal(await poll_count(page), 1);

    // Once it answers, the next tick polls again; ticks lost meanwhile are not made up.
    await settle(page, "get_receiver_status", { value: kReadyStatus });
    await wait_for(page, () => document.getElementById("service").textContent === "Receiver ready");
    assert.equal(await poll_count(page), 1);
    await page.clock.runFor(kPollMs);
    assert.equal(await poll_count(page), 2);
    await page.clock.runFor(kPollMs);
    assert.equal(await poll_count(page), 2);
    await close_page(page);
  });

  test("the poll runs every two seconds", async () => {
    const page = await open_page(fixture);
    await wait_for(page, () => document.getElementById("service").textContent === "Receiver ready");
    await page.clock.runFor(kPollMs - 1);
    assert.equal(await poll_count(page), 1);
    await page.clock.runFor(1);
    assert.equal(await poll_count(page), 2);
    await page.clock.runFor(3 * kPollMs);
    assert.equal(await poll_count(page), 5);
    await close_page(page);
  });

  test("an answer for the previous language's render is dropped", async () => {
    const page = await open_page(fixture, { replies: { get_receiver_status: { hold: true } } });
    await page.locator("#language").selectOption("zh");
    // The new render polls at once although the old render's poll is still out.
    assert.equal(await poll_count(page), 2);
    await settle(page, "get_receiver_status", {
      value: { ...kReadyStatus, address: "10.0.0.5:43821" },
    });
    await settle(page, "get_receiver_status", { error: "late failure" });
    await wait_for(page, () => document.getElementById("error").textContent !== "");
    assert.equal(await text(page, "#error"), "错误: late failure");
    assert.equal(await text(page, "#address"), "");
    await close_page(page);
  });
});
