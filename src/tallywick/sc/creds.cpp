#include "tallywick/sc/creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tallywick/json_text.h"
#include "tallywick/paths.h"

namespace fs = std::filesystem;

namespace tallywick {

std::string ScCreds::base_url() const {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

namespace creds {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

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

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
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

std::optional<ScCreds> load() {
  fs::path p = paths::sc_creds_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // Invalid UTF-8 makes the parser fail, which counts as no settings.
  json j = json::parse(buf.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return from_json(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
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

void save(const ScCreds& c) {
  fs::path target = paths::sc_creds_path();
  fs::create_directories(target.parent_path());
  fs::path tmp = target.parent_path() / "sc.json.new";
  std::string text = serialise(c);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("cannot write settings", tmp);
  (void)::fchmod(fd, 0600);  // a leftover file may have had wider permissions
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      throw_errno("cannot write settings", tmp);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw_errno("cannot write settings", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace settings", target);
}

void clear() {
  fs::path p = paths::sc_creds_path();
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return;
  fs::remove(p);  // errors escape
}

}  // namespace creds
}  // namespace tallywick
