// Records the status reports an instance makes, as a host would receive them.
#pragma once

#include "sipcall-plugin.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace support {

struct ReportedError {
  std::string domain;
  gint code;
  std::string message;
  bool operator==(const ReportedError &other) const {
    return domain == other.domain && code == other.code && message == other.message;
  }
};

struct Report {
  gint status;
  std::optional<ReportedError> error;
  bool operator==(const Report &other) const { return status == other.status && error == other.error; }
};

std::ostream &operator<<(std::ostream &out, const Report &report);
const char *status_name(gint status);

inline Report report(gint status) { return {status, std::nullopt}; }
inline Report report(gint status, std::string domain, gint code, std::string message) {
  return {status, ReportedError{std::move(domain), code, std::move(message)}};
}

class StatusRecorder {
public:
  // Pass as plugin_create's status callback with the recorder as its data.
  static void on_status(gpointer self, gint status, GError *error);

  const std::vector<Report> &reports() const { return reports_; }
  void clear() { reports_.clear(); }

  // Runs inside the callback after the report is recorded, e.g. to look at
  // the instance or to free it as a host would.
  std::function<void(const Report &)> on_report;

private:
  std::vector<Report> reports_;
};

} // namespace support
