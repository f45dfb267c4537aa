import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { messages } from "../src/messages.js";
import {
  close_page,
  dist_dir,
  kReadyStatus,
  open_page,
  save_screenshot,
  start,
  text,
  wait_for,
} from "./harness.js";

let fixture;
before(async () => (fixture = await start()));
after(() => fixture?.stop());

// The page tree as indented lines: tag, id, classes, the attributes the page sets, and each
// element's own text.
function outline() {
  const lines = [];
  const walk = (element, depth) => {
    let line = "  ".repeat(depth) + element.tagName.toLowerCase();
    if (element.id) line += `#${element.id}`;
    for (const name of element.classList) line += `.${name}`;
    for (const name of ["role", "aria-label", "value", "disabled"]) {
      if (element.hasAttribute(name)) line += `[${name}=${element.getAttribute(name)}]`;
    }
    const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE);
    if (own.length) line += ` "${own.map((node) => node.data).join("|")}"`;
    lines.push(line);
    for (const child of element.children) walk(child, depth + 1);
  };
  for (const child of document.getElementById("app").children) walk(child, 0);
  return lines.join("\n");
}

// {key} stands for the message of that key in the locale under test.
const kExpectedTree = `
main.shell
  header
    div.brand "Ostrevo"
    div " "
      span.platform "{platform}"
      select#language[aria-label=Language]
        option[value=zh] "简体中文"
        option[value=en] "English"
  section.hero
    div
      h1 "{title}"
      p.muted "{subtitle}"
    span#service.status "{checking}"
  p#error[role=alert]
  p#address.muted
  section.grid
    article.card.pair-card
      div.card-title
        span "{connection}"
        span.tag "{once}"
      div.pair-body
        div#qr.qr "{qr}"
        div.pair-copy
          p "{pairInfo}"
          button#pair[disabled=] "{generate}"
          p#pair-status.small.muted
    article.card
      div.card-title
        span "{folder}"
        button#choose-folder.text-button "{choose}"
      div#folder.folder
      p.small.muted "{rootInfo}"
      p#folder-status.small[role=status]
  section.card.section
    div.card-title "{devices}"
    div#devices
  section.card.section
    div.card-title "{batches}"
    div#batches
  p.small.muted "{network}"
  p.small.muted "{background}"`.trim();

const expected_tree = (locale) =>
  kExpectedTree.replace(/\{(\w+)\}/g, (_, key) => {
    assert.ok(key in messages[locale], `missing message ${key}`);
    return messages[locale][key];
  });

// Both answers the first render waits for are held, so the tree is seen as the render left it.
const kHeldStart = { get_receiver_status: { hold: true }, get_receive_root: { hold: true } };

describe("document", () => {
  test("the built document refers to its hashed assets", async () => {
    const page = await open_page(fixture, { replies: kHeldStart });
    const document_outline = await page.evaluate(() => ({
      doctype: document.doctype?.name,
      head: [...document.head.children].map((element) => [
        element.tagName.toLowerCase(),
        ...[...element.attributes].map((a) => `${a.name}=${a.value}`).sort(),
      ]),
      body: [...document.body.children].map((element) => element.tagName + "#" + element.id),
    }));
    assert.equal(document_outline.doctype, "html");
    const [script, link] = document_outline.head.slice(3);
    assert.deepEqual(document_outline.head.slice(0, 3), [
      ["meta", "charset=UTF-8"],
      ["meta", "content=width=device-width, initial-scale=1.0", "name=viewport"],
      ["title"],
    ]);
    assert.equal(script[0], "script");
    assert.deepEqual(script.slice(1, 2), ["crossorigin="]);
    assert.match(script[2], /^src=\/assets\/index-[\w-]+\.js$/);
    assert.equal(script[3], "type=module");
    assert.deepEqual(link.slice(0, 2), ["link", "crossorigin="]);
    assert.match(link[2], /^href=\/assets\/index-[\w-]+\.css$/);
    assert.equal(link[3], "rel=stylesheet");
    assert.equal(document_outline.head.length, 5);
    assert.deepEqual(document_outline.body, ["DIV#app"]);
    // The script sets the language at every render; the document itself starts in Chinese.
    const source = readFileSync(path.join(dist_dir, "index.html"), "utf8");
    assert.match(source, /^<!doctype html>\s*<html lang="zh-CN">/i);
    await close_page(page);
  });
});

describe("locale choice", () => {
  const cases = [
    { name: "stored en wins over a Chinese web view", language: "zh-CN", stored: "en", want: "en" },
    {
      name: "stored zh wins over an English web view",
      language: "en-US",
      stored: "zh",
      want: "zh",
    },
    { name: "Chinese of another region", language: "zh-TW", want: "zh" },
    { name: "mainland Chinese", language: "zh-CN", want: "zh" },
    { name: "French", language: "fr-FR", want: "en" },
    { name: "empty stored value falls back", language: "zh-CN", stored: "", want: "zh" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await open_page(fixture, { language: c.language, stored: c.stored });
      assert.equal(await text(page, "h1"), messages[c.want].title);
      assert.equal(
        await page.evaluate(() => document.documentElement.lang),
        c.want === "zh" ? "zh-CN" : "en",
      );
      assert.equal(await page.locator("#language").inputValue(), c.want);
      await close_page(page);
    });
  }
});

describe("rendered structure", () => {
  for (const locale of ["zh", "en"]) {
    test(`tree and texts in ${locale}`, async () => {
      const page = await open_page(fixture, { stored: locale, replies: kHeldStart });
      assert.equal(await page.evaluate(outline), expected_tree(locale));
      assert.equal(await page.title(), "Ostrevo");
      assert.deepEqual(page.errors, []);
      await close_page(page);
    });
  }

  test("switching the language rebuilds the same tree in the other language", async () => {
    const page = await open_page(fixture, { language: "zh-CN", replies: kHeldStart });
    assert.equal(await page.evaluate(outline), expected_tree("zh"));
    await page.locator("#language").selectOption("en");
    assert.equal(await page.evaluate(() => localStorage.getItem("locale")), "en");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.evaluate(outline), expected_tree("en"));
    await page.locator("#language").selectOption("zh");
    assert.equal(await page.evaluate(() => localStorage.getItem("locale")), "zh");
    assert.equal(await page.evaluate(outline), expected_tree("zh"));
    await close_page(page);
  });
});

describe("message tables", () => {
  test("both locales hold the same 29 keys", () => {
    assert.equal(Object.keys(messages.zh).length, 29);
    assert.deepEqual(Object.keys(messages.en).sort(), Object.keys(messages.zh).sort());
  });

  // The punctuation that is easy to get wrong when typed: a single ellipsis character, an em
  // dash, curly quotation marks and full-width Chinese punctuation.
  const exact = [
    ["zh", "checking", "\u6b63\u5728\u68c0\u67e5\u63a5\u6536\u670d\u52a1\u2026"],
    ["en", "checking", "Checking receiver\u2026"],
    ["en", "restart", "Saved \u2014 restart the app to apply."],
    ["zh", "background", "关闭窗口后在托盘继续接收。使用托盘菜单中的\u201c退出\u201d停止应用。"],
    ["zh", "subtitle", "在手机端扫描二维码\uff0c与这台电脑建立配对\u3002"],
    ["zh", "revokeConfirm", "撤销此设备的授权\uff1f已有备份保留，手机需要重新配对。"],
    ["zh", "network", "手机和电脑须处于可互通的网络，防火墙需放行 TCP 43821 端口。"],
  ];
  for (const [locale, key, want] of exact) {
    test(`${locale}.${key}`, () => assert.equal(messages[locale][key], want));
  }
});

describe("style", () => {
  test("the badge's unavailable look overrides the ready look", async () => {
    const page = await open_page(fixture, {
      replies: { get_receiver_status: { value: { ...kReadyStatus, ready: false } } },
    });
    await wait_for(page, () => document.getElementById("service").classList.contains("offline"));
    const look = await page.locator("#service").evaluate((badge) => {
      const style = getComputedStyle(badge);
      return [style.color, style.backgroundColor, style.borderTopColor];
    });
    assert.deepEqual(look, ["rgb(168, 50, 32)", "rgb(255, 241, 237)", "rgb(244, 197, 185)"]);
    await close_page(page);
  });

  test("the QR box keeps 220 x 220 with the placeholder and with the code", async () => {
    const page = await open_page(fixture);
    const size = () => page.locator("#qr").evaluate((box) => [box.offsetWidth, box.offsetHeight]);
    assert.deepEqual(await size(), [220, 220]);
    await wait_for(page, () => !document.getElementById("pair").disabled);
    await page.locator("#pair").click();
    await page.locator("#qr canvas").waitFor();
    assert.deepEqual(await size(), [220, 220]);
    await close_page(page);
  });

  test("long phone texts wrap instead of widening the page", async () => {
    const long = "x".repeat(600);
    const page = await open_page(fixture, {
      replies: {
        get_receive_root: { value: `/${long}` },
        get_receiver_status: {
          value: {
            ...kReadyStatus,
            error: long,
            devices: [{ id: "d", name: long, platform: "Android", state: "ACTIVE" }],
            batches: [
              {
                id: "b",
                device_name: "p",
                directory: long,
                total: 1,
                published: 0,
                received_bytes: 0,
                total_bytes: 1,
              },
            ],
          },
        },
      },
    });
    await wait_for(page, () => document.querySelector("#batches .batch") !== null);
    const widths = await page.evaluate(() => [
      document.documentElement.scrollWidth,
      document.querySelector(".shell").offsetWidth,
    ]);
    assert.deepEqual(widths, [980, 980]);
    await close_page(page);
  });

  // A long name must not squeeze the link beside it: "Revoke" once shrank to one letter a line.
  const device = (id, name) => ({ id, name, platform: "android", state: "ACTIVE" });
  const kLongName = "\u8bbe".repeat(125) + "x".repeat(125);
  for (const locale of ["zh", "en"]) {
    test(`a long device name leaves the revoke button whole in ${locale}`, async () => {
      const devices = [device("short", "Pixel"), device("long", kLongName)];
      const page = await open_page(fixture, {
        stored: locale,
        replies: { get_receiver_status: { value: { ...kReadyStatus, devices } } },
      });
      await wait_for(page, () => document.querySelectorAll("#devices .row button").length === 2);
      const [short, long] = await page.evaluate(() =>
        [...document.querySelectorAll("#devices .row button")].map((button) => {
          const range = document.createRange();
          range.selectNodeContents(button);
          return { width: button.offsetWidth, lines: range.getClientRects().length };
        }),
      );
      assert.equal(long.lines, 1);
      assert.deepEqual(long, short);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 980);
      await close_page(page);
    });
  }

  test("a narrow window scrolls instead of squeezing below 760px", async () => {
    const page = await open_page(fixture);
    await page.setViewportSize({ width: 600, height: 720 });
    assert.equal(await page.evaluate(() => document.body.offsetWidth), 760);
    await page.setViewportSize({ width: 1400, height: 720 });
    const box = await page.locator(".shell").boundingBox();
    assert.deepEqual([box.x, box.width], [210, 980]);
    await close_page(page);
  });
});

describe("screenshots", () => {
  const status = {
    ...kReadyStatus,
    devices: [
      { id: "p1", name: "Pixel 8", platform: "android", state: "ACTIVE" },
      { id: "p2", name: "Old phone", platform: "android", state: "REVOKED" },
    ],
    batches: [
      {
        id: "b1",
        device_name: "Pixel 8",
        directory: "DCIM/Camera",
        total: 10,
        published: 3,
        received_bytes: 13107200,
        total_bytes: 41943040,
      },
    ],
  };
  for (const locale of ["zh", "en"]) {
    test(`page in ${locale} at 980 x 720`, async () => {
      const page = await open_page(fixture, {
        stored: locale,
        replies: { get_receiver_status: { value: status } },
      });
      await wait_for(page, () => !document.getElementById("pair").disabled);
      await page.locator("#pair").click();
      await page.locator("#qr canvas").waitFor();
      await wait_for(page, () => document.querySelectorAll("#devices .row").length === 2);
      await save_screenshot(page, `page-${locale}.png`);
      await save_screenshot(page, `page-${locale}-full.png`, { fullPage: true });
      assert.deepEqual(page.errors, []);
      await close_page(page);
    });
  }
});
