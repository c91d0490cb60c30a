/*
 * Turns settings records into JSON, either as text appended to a string or as a value tree. The
 * text writers share one template and the value writers that can fail share another. Both
 * templates test the record's paths before they convert it, so a caller gets either the conversion
 * or the path error. transport_to_value goes straight to the conversion and has no error to
 * return.
 */
#include "settings/target/write.hpp"

#include "common/json/record.hpp"
#include "common/json/record_value.hpp"
#include "common/json/writer.hpp"

namespace tarvick::settings::target {
namespace {

/// Appends the value as its description writes it, once its paths are known
/// to be writable.
template <class T>
Result<void> write_described(std::string& out, const T& value) {
  // The test runs before the sink touches `out`, so a path failure leaves the caller's text as it
  // was.
  if (auto r = json::paths_writable(value); !r) return fail(r.error());
  json::StringSink sink{out};
  json::write_field_value(sink, value);
  return {};
}

template <class T>
Result<json::Value> described_value(const T& value) {
  if (auto r = json::paths_writable(value); !r) return fail(r.error());
  return json::to_value(value);
}

}  // namespace

Result<void> write_transport(std::string& out, const Transport& transport) { return write_described(out, transport); }
Result<void> write_build(std::string& out, const Build& build) { return write_described(out, build); }
Result<void> write_mount(std::string& out, const Mount& mount) { return write_described(out, mount); }
Result<void> write_compute(std::string& out, const Compute& compute) { return write_described(out, compute); }
Result<void> write_target(std::string& out, const Target& target) { return write_described(out, target); }

// Builds into a local string, so a failure hands back only the error.
Result<std::string> target_to_json(const Target& target) {
  std::string out;
  if (auto r = write_target(out, target); !r) return std::unexpected(std::move(r.error()));
  return out;
}

json::Value transport_to_value(const Transport& transport) { return json::to_value(transport); }
Result<json::Value> build_to_value(const Build& build) { return described_value(build); }
Result<json::Value> mount_to_value(const Mount& mount) { return described_value(mount); }

}  // namespace tarvick::settings::target

namespace tarvick::settings::target {

// The whole vector passes the path test before conversion, so one bad path gives an error and no
// shorter array.
Result<json::Value> mounts_to_value(const std::vector<Mount>& mounts) { return described_value(mounts); }

}  // namespace tarvick::settings::target
