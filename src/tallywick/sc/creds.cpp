#include "tallywick/sc/creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "tallywick/file_replace.h"
#include "tallywick/json_depth.h"
#include "tallywick/json_text.h"
#include "tallywick/paths.h"
#include "tallywick/secret_scrub.h"
#include "tallywick/text.h"

namespace fs = std::filesystem;

namespace tallywick::sc {

std::string ScCreds::base_url() const {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

namespace creds {
namespace {

std::string trim(const std::string& s) { return std::string(text::trim(s)); }

std::string member_text(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : json_as_text(*it);
}

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The directory that holds the secret key: nobody but the owner may list it
// or replace files in it. Failures (not ours, no permissions on this file
// system) are left alone.
void make_owner_only(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

std::optional<ScCreds> from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ScCreds c;
  c.url = trim(member_text(j, "url"));
  c.access_key = trim(member_text(j, "access_key"));
  c.secret_key = trim(member_text(j, "secret_key"));
  c.note = member_text(j, "note");
  if (auto it = j.find("verify_tls"); it != j.end()) c.verify_tls = truthy(*it);
  return c;
}

std::optional<ScCreds> parse(std::string_view text) {
  // Invalid UTF-8 and absurd nesting make the parser fail, which counts as no settings.
  json j = parse_json_bounded(text);
  if (j.is_discarded()) return std::nullopt;
  try {
    return from_json(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ScCreds> load() {
  fs::path p = paths::sc_creds_path();
  int fd;
  do {
    // Non-blocking: a FIFO in the file's place must not hang every page.
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Settings lie here: an older version or a hand-made directory may let others in.
  make_owner_only(p.parent_path());
  if (failed) return std::nullopt;
  auto c = parse(text);
  // Whatever leaves the program from now on is cleaned of the stored keys.
  hold_stored_keys(c ? std::vector<std::string>{c->access_key, c->secret_key} : std::vector<std::string>{});
  return c;
}

std::string serialise(const ScCreds& c) {
  ordered_json j;
  j["url"] = c.url;
  j["access_key"] = c.access_key;
  j["secret_key"] = c.secret_key;
  j["verify_tls"] = c.verify_tls;
  j["note"] = c.note;
  return safe_dump(j, 2, true) + "\n";
}

int remove_leftover_saves() {
  try {
    return remove_leftover_replacements(paths::sc_creds_path());
  } catch (const std::exception&) {
    return 0;  // no data directory yet, or one that cannot be used
  }
}

void save(const ScCreds& c) {
  fs::path target = paths::sc_creds_path();
  fs::path dir = target.parent_path();
  make_owner_only(dir);
  std::string text = serialise(c);

  replace_file(target, text, "settings");
  hold_stored_keys({c.access_key, c.secret_key});
}

void clear() {
  fs::path p = paths::sc_creds_path();
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return;
  fs::remove(p);  // errors escape
  hold_stored_keys({});
}

}  // namespace creds
}  // namespace tallywick::sc
