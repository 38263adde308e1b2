#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tallywick {

inline constexpr std::string_view PRODUCT = "Quorvant Tallywick";

struct BuildIdentity {
  std::string product;
  std::string version;
  std::string commit;
  std::string built_at;
};

// Reads the build record ("key=value" lines). A missing record, or one that
// lacks any of the three values, gives all three fallbacks together.
BuildIdentity identity_from_record(std::optional<std::string_view> record);

// The identity of this executable, fixed for the life of the process.
const BuildIdentity& build_identity();

}  // namespace tallywick
