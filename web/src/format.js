const kMebibyte = 1048576;

// Byte count in MiB with exactly one decimal, rounded to the nearest tenth.
export function mebibytes(bytes) {
  return (Number(bytes) / kMebibyte).toFixed(1);
}

// "3/10 verified · 12.5 / 40.0 MiB"
export function counts_line(batch, verified) {
  return (
    `${batch.published}/${batch.total} ${verified} \u00b7 ` +
    `${mebibytes(batch.received_bytes)} / ${mebibytes(batch.total_bytes)} MiB`
  );
}

export function device_line(device, t) {
  const state = device.state === "ACTIVE" ? t.active : t.revoked;
  return `${device.name} \u00b7 ${device.platform} \u00b7 ${state}`;
}

export function batch_line(batch) {
  return `${batch.device_name} \u00b7 ${batch.directory}`;
}

// A failure as the page shows it: a command's rejection carries its error text as the message.
export function failure_text(failure) {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
}
