import "./style.css";
import QRCode from "qrcode";
import { confirm_warning, invoke, pick_folder } from "./bridge.js";
import { failure_text } from "./format.js";
import { pick_locale, read_stored_locale, store_locale } from "./locale.js";
import { messages } from "./messages.js";
import { build_page, fill_batches, fill_devices } from "./view.js";

const kPollMs = 2000;
const kExpiryCheckMs = 1000;

const page = {
  locale: pick_locale(read_stored_locale(), navigator.language),
  held_payload: null,
  generation: 0,
  expiry_timer: null,
  poll_timer: null,
};

const element = (id) => document.getElementById(id);

// Written into the current page whatever render the failure came from, in the language current
// at that moment.
function show_error(failure) {
  element("error").textContent = `${messages[page.locale].error}: ${failure_text(failure)}`;
}

function is_current(render) {
  return render.generation === page.generation;
}

function set_unavailable() {
  const badge = element("service");
  badge.textContent = messages[page.locale].unavailable;
  badge.classList.add("offline");
  element("pair").disabled = true;
}

function show_status(render, status) {
  const t = render.t;
  const badge = element("service");
  badge.textContent = status.ready ? t.ready : t.unavailable;
  badge.classList.toggle("offline", !status.ready);
  element("pair").disabled = !status.ready;
  element("address").textContent = status.address ?? "";
  element("error").textContent = status.error ? status.error : "";
  fill_devices(element("devices"), status.devices, t, (device) => revoke(render, device));
  fill_batches(element("batches"), status.batches, t);
}

// At most one poll per render is in flight; a tick that finds one running is lost, not queued.
async function poll(render) {
  if (render.polling) return;
  render.polling = true;
  try {
    const status = await invoke("get_receiver_status");
    if (is_current(render)) show_status(render, status);
  } catch (failure) {
    if (is_current(render)) {
      show_error(failure);
      set_unavailable();
    }
  } finally {
    render.polling = false;
  }
}

async function pair(render, button) {
  button.disabled = true;
  try {
    const payload = await invoke("create_pairing_payload");
    const canvas = document.createElement("canvas");
    await QRCode.toCanvas(canvas, JSON.stringify(payload), { width: 220, margin: 1 });
    if (!is_current(render)) return;
    page.held_payload = payload;
    element("qr").replaceChildren(canvas);
    const expiry = new Date(payload.expiresAt * 1000).toLocaleTimeString();
    element("pair-status").textContent = `${render.t.expires} ${expiry}`;
  } catch (failure) {
    show_error(failure);
  } finally {
    // The next successful poll sets the button from readiness again.
    button.disabled = false;
  }
}

function check_expiry(render) {
  const payload = page.held_payload;
  if (payload === null || Date.now() < payload.expiresAt * 1000) return;
  page.held_payload = null;
  element("qr").replaceChildren(document.createTextNode(render.t.qr));
  element("pair-status").textContent = render.t.expired;
}

async function choose_folder(render, button) {
  // The picker shows a moment after the press; a second press in between (a double click) would
  // open a second picker behind the first.
  button.disabled = true;
  try {
    const picked = await pick_folder(render.t.folder);
    if (typeof picked !== "string") return;
    const stored = await invoke("set_receive_root", { path: picked });
    element("folder").textContent = stored;
    element("folder-status").textContent = messages[page.locale].restart;
  } catch (failure) {
    show_error(failure);
  } finally {
    button.disabled = false;
  }
}

async function revoke(render, device) {
  try {
    const confirmed = await confirm_warning(render.t.revokeConfirm, render.t.revoke);
    if (confirmed !== true) return;
    await invoke("revoke_paired_device", { deviceId: device.id });
    poll(render);
  } catch (failure) {
    show_error(failure);
  }
}

function render() {
  page.generation += 1;
  page.held_payload = null;
  clearInterval(page.expiry_timer);
  clearInterval(page.poll_timer);
  const view = { generation: page.generation, t: messages[page.locale], polling: false };

  document.documentElement.lang = page.locale === "zh" ? "zh-CN" : "en";
  build_page(element("app"), view.t);

  const language = element("language");
  language.value = page.locale;
  language.addEventListener("change", () => {
    page.locale = language.value === "zh" ? "zh" : "en";
    store_locale(page.locale);
    render();
  });

  invoke("get_receive_root").then((root) => {
    if (is_current(view)) element("folder").textContent = root;
  }, show_error);

  const folder_button = element("choose-folder");
  folder_button.addEventListener("click", () => choose_folder(view, folder_button));
  const pair_button = element("pair");
  pair_button.addEventListener("click", () => pair(view, pair_button));

  page.expiry_timer = setInterval(() => check_expiry(view), kExpiryCheckMs);
  poll(view);
  page.poll_timer = setInterval(() => poll(view), kPollMs);
}

render();
