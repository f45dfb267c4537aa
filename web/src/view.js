import { h } from "./dom.js";
import { batch_line, counts_line, device_line } from "./format.js";

// The whole page structure for one message table; the root's previous content is replaced.
export function build_page(root, t) {
  const language = h(
    "select",
    { id: "language", "aria-label": "Language" },
    h("option", { value: "zh" }, "简体中文"),
    h("option", { value: "en" }, "English"),
  );
  root.replaceChildren(
    h(
      "main",
      { class: "shell" },
      h(
        "header",
        {},
        h("div", { class: "brand" }, "Ostrevo"),
        h("div", {}, h("span", { class: "platform" }, t.platform), " ", language),
      ),
      h(
        "section",
        { class: "hero" },
        h("div", {}, h("h1", {}, t.title), h("p", { class: "muted" }, t.subtitle)),
        h("span", { id: "service", class: "status" }, t.checking),
      ),
      h("p", { id: "error", role: "alert" }),
      h("p", { id: "address", class: "muted" }),
      h(
        "section",
        { class: "grid" },
        h(
          "article",
          { class: "card pair-card" },
          h(
            "div",
            { class: "card-title" },
            h("span", {}, t.connection),
            h("span", { class: "tag" }, t.once),
          ),
          h(
            "div",
            { class: "pair-body" },
            h("div", { id: "qr", class: "qr" }, t.qr),
            h(
              "div",
              { class: "pair-copy" },
              h("p", {}, t.pairInfo),
              h("button", { id: "pair", disabled: true }, t.generate),
              h("p", { id: "pair-status", class: "small muted" }),
            ),
          ),
        ),
        h(
          "article",
          { class: "card" },
          h(
            "div",
            { class: "card-title" },
            h("span", {}, t.folder),
            h("button", { id: "choose-folder", class: "text-button" }, t.choose),
          ),
          h("div", { id: "folder", class: "folder" }),
          h("p", { class: "small muted" }, t.rootInfo),
          h("p", { id: "folder-status", role: "status", class: "small" }),
        ),
      ),
      h(
        "section",
        { class: "card section" },
        h("div", { class: "card-title" }, t.devices),
        h("div", { id: "devices" }),
      ),
      h(
        "section",
        { class: "card section" },
        h("div", { class: "card-title" }, t.batches),
        h("div", { id: "batches" }),
      ),
      h("p", { class: "small muted" }, t.network),
      h("p", { class: "small muted" }, t.background),
    ),
  );
}

// Device rows; on_revoke(device) is attached to the button of every ACTIVE device.
export function fill_devices(container, devices, t, on_revoke) {
  if (devices.length === 0) {
    container.replaceChildren(h("div", { class: "muted row" }, t.emptyDevices));
    return;
  }
  container.replaceChildren(
    ...devices.map((device) => {
      const row = h("div", { class: "row" }, device_line(device, t));
      if (device.state === "ACTIVE") {
        const button = h("button", { class: "text-button" }, t.revoke);
        button.addEventListener("click", () => on_revoke(device));
        row.append(button);
      }
      return row;
    }),
  );
}

export function fill_batches(container, batches, t) {
  if (batches.length === 0) {
    container.replaceChildren(h("div", { class: "muted row" }, t.emptyBatches));
    return;
  }
  container.replaceChildren(
    ...batches.map((batch) => {
      const bar = h("progress");
      bar.max = Number(batch.total_bytes) === 0 ? 1 : Number(batch.total_bytes);
      bar.value = Number(batch.received_bytes);
      return h(
        "div",
        { class: "batch" },
        batch_line(batch),
        h("div", { class: "small" }, counts_line(batch, t.verified)),
        bar,
      );
    }),
  );
}
