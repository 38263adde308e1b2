/*
 * Turns operating system texts made of CPE names into names people can read, and returns other
 * texts unchanged. readable_os looks in a per-thread store first; on a miss the text is cut into
 * parts, and one_cpe splits each part into components and spells vendor, product, version and
 * update through the tables. For example, "cpe:/o:microsoft:windows_10:1607" becomes "Microsoft
 * Windows 10 1607". A single part that is not a usable CPE name makes the whole text come back as
 * given. The tables are keyed in lower case, so a word has to pass through lower() before it is
 * looked up.
 */
#include "tallywick/pages/readable_os.h"

#include <cctype>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tallywick::pages {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The -1 for a character that is no hex digit is what lets unquote leave a malformed escape alone.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the percent-encoding of CPE 2.2 and the backslash quoting of 2.3.
std::string unquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash makes the next character literal, so "\%41" yields "%41" and not "A". A
    // backslash at the very end has nothing to quote and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%5f" gives 5 * 16 + 15 = 95, the underscore. Incomplete or non-hex sequences such as "%5"
      // or "%zz" fail the test above and are copied as they are.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The components after the prefix, split at ':' that is not quoted.
std::vector<std::string> components(std::string_view s) {
  // Starts with one empty part so that back() is valid at once. Empty components are kept, since
  // one_cpe finds the fields by position: "o::x" gives "o", "" and "x".
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The pair is copied with its backslash, so a quoted colon does not split here and is still
      // recognisable to unquote.
      parts.back() += s.substr(i, 2);
      ++i;
    } else if (s[i] == ':') {
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  // Unquoting has to wait until the split is done, or a colon written as "\:" or "%3a" would be
  // taken for a separator.
  for (auto& p : parts) p = unquote(p);
  return parts;
}

const std::map<std::string, std::string>& vendors() {
  static const std::map<std::string, std::string> m = {
      {"microsoft", "Microsoft"}, {"redhat", "Red Hat"},     {"canonical", "Canonical"},
      {"apple", "Apple"},         {"cisco", "Cisco"},        {"vmware", "VMware"},
      {"freebsd", "FreeBSD"},     {"openbsd", "OpenBSD"},    {"ibm", "IBM"},
      {"hp", "HP"},               {"suse", "SUSE"},          {"novell", "Novell"},
      {"oracle", "Oracle"},       {"debian", "Debian"},      {"centos", "CentOS"},
      {"fedoraproject", "Fedora"}, {"linux", "Linux"},       {"google", "Google"},
      {"juniper", "Juniper"},     {"fortinet", "Fortinet"},  {"paloaltonetworks", "Palo Alto Networks"},
      {"f5", "F5"},               {"netapp", "NetApp"},      {"sun", "Sun"},
      {"citrix", "Citrix"},       {"rockylinux", "Rocky Linux"}, {"almalinux", "AlmaLinux"},
      {"arista", "Arista"},       {"huawei", "Huawei"},      {"mikrotik", "MikroTik"},
  };
  return m;
}

const std::map<std::string, std::string>& words() {
  static const std::map<std::string, std::string> m = {
      {"os", "OS"},     {"macos", "macOS"}, {"iphone", "iPhone"}, {"x", "X"},
      {"xp", "XP"},     {"esxi", "ESXi"}, {"esx", "ESX"},     {"rhel", "RHEL"},     {"nt", "NT"},
      {"aix", "AIX"}, {"hp-ux", "HP-UX"}, {"sles", "SLES"}, {"ubuntu", "Ubuntu"},
  };
  return m;
}

// Each vendor's own spelling of its products' words: the same word reads
// differently from vendor to vendor (Apple's iOS, Cisco's IOS).
const std::map<std::pair<std::string, std::string>, std::string>& vendor_words() {
  static const std::map<std::pair<std::string, std::string>, std::string> m = {
      {{"apple", "ios"}, "iOS"},          {{"apple", "ipados"}, "iPadOS"},    {{"apple", "tvos"}, "tvOS"},
      {{"apple", "watchos"}, "watchOS"},  {{"cisco", "ios"}, "IOS"},          {{"cisco", "xe"}, "XE"},
      {{"cisco", "xr"}, "XR"},            {{"cisco", "nx-os"}, "NX-OS"},      {{"cisco", "asa"}, "ASA"},
      {{"juniper", "junos"}, "Junos"},    {{"juniper", "screenos"}, "ScreenOS"},
      {{"fortinet", "fortios"}, "FortiOS"}, {{"paloaltonetworks", "pan-os"}, "PAN-OS"},
      {{"f5", "big-ip"}, "BIG-IP"},       {{"f5", "tmos"}, "TMOS"},           {{"arista", "eos"}, "EOS"},
      {{"huawei", "vrp"}, "VRP"},         {{"mikrotik", "routeros"}, "RouterOS"},
      {{"vmware", "vcenter"}, "vCenter"}, {{"hp", "procurve"}, "ProCurve"},
  };
  return m;
}

// The most specific spelling wins: vendor and word together, then the word alone, then a vendor's
// name. So "ios" reads "IOS" for cisco and "iOS" for apple, but "Ios" without a vendor, where only
// the first letter is raised.
std::string word_text(const std::string& w, const std::string& vendor = "") {
  std::string key = lower(w);
  if (auto it = vendor_words().find({vendor, key}); it != vendor_words().end()) return it->second;
  if (auto it = words().find(key); it != words().end()) return it->second;
  if (auto it = vendors().find(key); it != vendors().end()) return it->second;
  // Release names such as "r2" or "sp1" read in capitals.
  if (key.size() <= 3 && key.size() >= 2 && std::isalpha(static_cast<unsigned char>(key[0])) &&
      std::isdigit(static_cast<unsigned char>(key.back())))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])))) +
           (key.size() == 3 && std::isalpha(static_cast<unsigned char>(key[1]))
                ? std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[1])))) + key.substr(2)
                : key.substr(1));
  // Built from `w` and not from the lower-case key, so capitals further inside the word survive.
  std::string out = w;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Runs of separators give no empty words. Hyphens do not split, because table keys such as "nx-os"
// and "hp-ux" contain them.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '_' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// In CPE names "*" stands for any value and "-" for not applicable, so neither belongs in a
// readable name.
bool meaningful(const std::string& v) { return !v.empty() && v != "*" && v != "-"; }

std::optional<std::string> one_cpe(std::string_view text) {
  std::string_view rest;
  if (text.substr(0, 8) == "cpe:2.3:") rest = text.substr(8);
  else if (text.substr(0, 5) == "cpe:/") rest = text.substr(5);
  else return std::nullopt;
  std::vector<std::string> c = components(rest);
  // part, vendor, product, version, update, ...
  if (c.size() < 3 || !meaningful(c[2])) return std::nullopt;
  // Lowered for the comparison and the table lookups below; the product words keep their case
  // until word_text.
  std::string vendor = lower(c[1]);
  std::vector<std::string> product = split_words(c[2]);
  std::string out;
  // Avoids naming the vendor twice: "cpe:/o:linux:linux_kernel:5.4" becomes "Linux Kernel 5.4".
  // Only the first word of the product is compared.
  bool vendor_in_product = !product.empty() && lower(product.front()) == vendor;
  if (meaningful(vendor) && !vendor_in_product) {
    auto it = vendors().find(vendor);
    if (it != vendors().end()) {
      out = it->second;
    } else {
      // A vendor missing from the table is spelled word by word, so "some_vendor" reads "Some
      // Vendor".
      for (const auto& w : split_words(c[1])) out += (out.empty() ? "" : " ") + word_text(w);
    }
  }
  for (const auto& w : product) out += (out.empty() ? "" : " ") + word_text(w, vendor);
  // Fields 3 and 4 are the version and the update. Short names may lack them, hence the size
  // check; "r2" and "sp1" add " R2 SP1".
  for (std::size_t i = 3; i < 5 && i < c.size(); ++i)
    if (meaningful(c[i])) out += " " + word_text(c[i], vendor);
  return out;
}

std::string readable_os_uncached(std::string_view os) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is stored by the same code; the size test
  // comes first and keeps os[i] within bounds.
  for (std::size_t i = 0; i <= os.size(); ++i) {
    if (i == os.size() || os[i] == '\n' || os[i] == '\r' || os[i] == '|') {
      std::string_view p = os.substr(start, i - start);
      while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
      if (!p.empty()) parts.push_back(p);
      start = i + 1;
    }
  }
  // Empty text, or text of separators and blanks only, has nothing to translate.
  if (parts.empty()) return std::string(os);
  std::vector<std::string> names;
  for (std::string_view p : parts) {
    auto name = one_cpe(p);
    if (!name) return std::string(os);  // not (only) CPE names: shown as given
    bool seen = false;
    // Compares the finished names, so CPE names that differ only in fields left out of the text
    // appear once, in the place of the first.
    for (const auto& n : names) seen = seen || n == *name;
    if (!seen) names.push_back(std::move(*name));
  }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " / ") + n;
  return out;
}

}  // namespace

std::string readable_os(std::string_view os) {
  // A table asks once per row, and an estate holds few distinct systems: the
  // names last made are kept, a bounded number per thread.
  thread_local std::unordered_map<std::string, std::string> made;
  // Long texts are translated afresh each time and not stored, which limits the size of the keys
  // kept.
  if (os.size() > 256) return readable_os_uncached(os);
  std::string key(os);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string name = readable_os_uncached(os);
  // At 512 entries the whole store is emptied before the new one goes in. That is harmless to
  // earlier callers, who received copies and no references into the map.
  if (made.size() >= 512) made.clear();
  made.emplace(std::move(key), name);
  return name;
}


}  // namespace tallywick::pages
