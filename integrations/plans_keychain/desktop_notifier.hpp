// A desktop notification (org.freedesktop.Notifications over the session bus).
#pragma once

#include <string>

namespace vdr::plans {

// Shows one notification; false when no notification service answered.
[[nodiscard]] bool desktop_notify(const std::string& title, const std::string& body);

}  // namespace vdr::plans
