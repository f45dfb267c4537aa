// The receiver's fixed port and the desktop's readiness probe of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ostrevo {

inline constexpr std::uint16_t kReceiverPort = 43821;
inline constexpr std::chrono::milliseconds kProbeTimeout{200};
inline constexpr std::string_view kPortInUseMessage =
    "Port 43821 is already in use. Quit the other receiver before starting this app.";

// Whether 127.0.0.1:43821 accepts a TCP connection within 200 ms. The connection is closed at
// once without sending anything; every failure counts as "no".
bool probe_receiver_port();

}  // namespace ostrevo
