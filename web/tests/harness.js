// Shared fixture of the page tests: the built page served from 127.0.0.1, Debian's Chromium
// driven headless, and a stand-in for the native side that records every call and answers as
// the test tells it.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const dist_dir = process.env.OSTREVO_WEB_DIST_DIR ?? path.resolve(here, "../dist");
export const screenshot_dir =
  process.env.OSTREVO_SCREENSHOT_DIR ?? path.join(os.tmpdir(), "ostrevo-screenshots");

const content_types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

function serve_dist(request, response) {
  const url_path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
  const file = path.join(dist_dir, url_path === "/" ? "/index.html" : url_path);
  if (!file.startsWith(dist_dir + path.sep)) {
    response.writeHead(404).end();
    return;
  }
  try {
    if (!statSync(file).isFile()) throw new Error("not a file");
    response.writeHead(200, {
      "content-type": content_types[path.extname(file)] ?? "application/octet-stream",
    });
    response.end(readFileSync(file));
  } catch {
    response.writeHead(404).end();
  }
}

export const kLaunchArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// One server and one browser per test file; every page gets its own context (fresh storage).
export async function start() {
  const server = http.createServer(serve_dist);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base_url = `http://127.0.0.1:${server.address().port}`;
  // Playwright gives every launch a new, empty user-data-dir of its own; the browser also gets
  // a HOME of its own so nothing lands in the real one.
  const home = mkdtempSync(path.join(os.tmpdir(), "ostrevo-web-home-"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: kLaunchArgs,
    env: { ...process.env, HOME: home },
  });
  return {
    base_url,
    browser,
    async stop() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export const kReadyStatus = {
  ready: true,
  error: null,
  address: "192.168.1.20:43821",
  devices: [],
  batches: [],
};

export const kPayload = {
  version: 1,
  service: "ostrevo",
  protocol: "https",
  address: "192.168.1.20",
  port: 43821,
  pairingId: "6a".repeat(32),
  oneTimeSecret: "f0".repeat(32),
  serverCertificateSha256: "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
  expiresAt: 1_800_000_300,
};

// Start of the page's fake clock: the default payload expires 300 s after it.
export const kStartMs = 1_800_000_000_000;

export function default_replies() {
  return {
    get_receiver_status: { value: kReadyStatus },
    get_receive_root: { value: "/home/user/Pictures/Ostrevo" },
    create_pairing_payload: { value: kPayload },
    set_receive_root: { value: "/home/user/Photos" },
    revoke_paired_device: { value: null },
    dialog_open: { value: null },
    dialog_message: { value: false },
  };
}

// Runs in the page before its script. A reply is {value}, {error} or {hold}; held calls wait
// until the test settles them, oldest first.
function install_stand_in(replies) {
  const bridge = { calls: [], replies, held: [] };
  window.__bridge = bridge;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  window.webkit = {
    messageHandlers: {
      ostrevo: {
        postMessage(message) {
          bridge.calls.push(copy(message));
          const reply = bridge.replies[message.command];
          if (reply === undefined) {
            return Promise.reject(new Error(`unknown command ${message.command}`));
          }
          if (reply.hold) {
            return new Promise((resolve, reject) =>
              bridge.held.push({ command: message.command, resolve, reject }),
            );
          }
          if ("error" in reply) return Promise.reject(new Error(reply.error));
          return Promise.resolve(copy(reply.value));
        },
      },
    },
  };
}

// Opens the page with a paused fake clock: timers fire only when the test runs the clock.
export async function open_page(fixture, { language = "en-US", stored, replies = {} } = {}) {
  const context = await fixture.browser.newContext({
    locale: language,
    viewport: { width: 980, height: 720 },
  });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(error));
  page.on("dialog", (dialog) => {
    page.errors.push(new Error(`unexpected dialog: ${dialog.message()}`));
    dialog.dismiss();
  });
  if (stored !== undefined) {
    await page.addInitScript((value) => window.localStorage.setItem("locale", value), stored);
  }
  await page.addInitScript(install_stand_in, { ...default_replies(), ...replies });
  // The installed clock runs until paused, and pausing cannot go back in time: start early.
  await page.clock.install({ time: kStartMs - 60_000 });
  await page.clock.pauseAt(kStartMs);
  await page.goto(`${fixture.base_url}/index.html`);
  await page.waitForSelector("#service");
  return page;
}

export async function close_page(page) {
  await page.context().close();
}

export function set_reply(page, command, reply) {
  return page.evaluate(([c, r]) => (window.__bridge.replies[c] = r), [command, reply]);
}

// Settles the oldest held call of a command with {value} or {error}.
export async function settle(page, command, outcome) {
  await wait_for(page, (c) => window.__bridge.held.some((h) => h.command === c), command);
  await page.evaluate(
    ([c, o]) => {
      const index = window.__bridge.held.findIndex((h) => h.command === c);
      const [held] = window.__bridge.held.splice(index, 1);
      if ("error" in o) held.reject(new Error(o.error));
      else held.resolve(JSON.parse(JSON.stringify(o.value)));
    },
    [command, outcome],
  );
}

export function calls(page, command) {
  return page.evaluate((c) => window.__bridge.calls.filter((call) => call.command === c), command);
}

// Bounded wait for a condition in the page (the fake clock does not drive this polling).
export async function wait_for(page, predicate, argument) {
  await page.waitForFunction(predicate, argument, { polling: 20, timeout: 30_000 });
}

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export function save_screenshot(page, name, options = {}) {
  mkdirSync(screenshot_dir, { recursive: true });
  return page.screenshot({ ...options, path: path.join(screenshot_dir, name) });
}
