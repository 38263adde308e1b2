#include "tallywick/web/render.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include <kainjow/mustache.hpp>

#include "tallywick/build_identity.h"
#include "tallywick/json_text.h"
#include "tallywick/text.h"
#include "resources/resources.h"
#include "tallywick/web/page.h"

namespace tallywick::web {
namespace mst = kainjow::mustache;

namespace {

// Far deeper than any page's values (a handful of levels). The conversion and
// the converted tree's destructor recurse once per level, so a deeper value
// (outside data gone wrong) ends the request instead of the thread's stack.
constexpr int kMaxDepth = 64;

// Values are moved into place: set() and push_back() copy, which for a table
// of thousands of rows means copying every subtree once per level above it.
mst::data to_data(const json& v, int depth = 0) {
  if ((v.is_object() || v.is_array()) && depth >= kMaxDepth)
    throw std::runtime_error("page values nested more than " + std::to_string(kMaxDepth) + " levels deep");
  switch (v.type()) {
    case json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) d[it.key()] = to_data(it.value(), depth + 1);
      return d;
    }
    case json::value_t::array: {
      mst::data d{mst::data::type::list};
      // Cheap placeholders first, then each value moved over its own.
      for (std::size_t i = 0; i < v.size(); ++i) d.push_back(mst::data{mst::data::type::bool_false});
      auto& items = const_cast<mst::basic_list<std::string>&>(d.list_value());
      for (std::size_t i = 0; i < v.size(); ++i) items[i] = to_data(v[i], depth + 1);
      return d;
    }
    case json::value_t::string: return mst::data{v.get<std::string>()};
    case json::value_t::boolean: return v.get<bool>() ? mst::data{mst::data::type::bool_true}
                                                      : mst::data{mst::data::type::bool_false};
    case json::value_t::null: return mst::data{mst::data::type::bool_false};
    default: return mst::data{json_as_text(v)};
  }
}

std::string html_unescape(const std::string& s) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (auto& [ent, ch] : entities) {
        std::size_t n = std::char_traits<char>::length(ent);
        if (s.compare(i, n, ent) == 0) {
          out += ch;
          i += n;
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}


// Thousands separators for whole numbers; other text unchanged.
std::string format_number(const std::string& text) {
  auto n = text::whole_number(text);
  if (!n) return text;
  std::string digits = std::to_string(*n < 0 ? -*n : *n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return (*n < 0 ? "-" : "") + out;
}

// `text` without the bidirectional formatting characters (embeddings,
// overrides, isolates and marks).
std::string without_bidi_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (i + 2 < text.size() && at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xAA && at(2) <= 0xAE))) {
      i += 3;  // U+200E, U+200F, U+202A..U+202E
    } else if (i + 2 < text.size() && at(0) == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) {
      i += 3;  // U+2066..U+2069
    } else if (i + 1 < text.size() && at(0) == 0xD8 && at(1) == 0x9C) {
      i += 2;  // U+061C
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A row partial's own text, for the script that lays out the rows the page
// does not. It goes inside a <script> element unchanged, so it must hold
// nothing that could end that element early.
std::string template_source(const std::string& name) {
  const auto& all = resources::templates();
  auto it = all.find(name);
  if (it == all.end() || name.empty() || name[0] != '_') throw std::runtime_error("missing partial " + name);
  std::string lower = it->second;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("</script") != std::string::npos || lower.find("<!--") != std::string::npos)
    throw std::runtime_error("partial " + name + " cannot stand inside a script element");
  return it->second;
}

// The number helpers write numbers the program formats itself. Text that is
// not a number passes through, but never with bidirectional controls, so
// their output needs no isolation where it stands in running text.
mst::data helpers(long long now) {
  mst::data d{mst::data::type::object};
  d.set("num", mst::lambda2{[](const std::string& text, const mst::renderer& r) {
          return format_number(without_bidi_controls(r(text)));
        }});
  d.set("date", mst::lambda2{[](const std::string& text, const mst::renderer& r) {
          std::string s = without_bidi_controls(r(text));
          auto n = text::whole_number(s);
          return n ? format_date(*n) : s;
        }});
  d.set("ago", mst::lambda2{[now](const std::string& text, const mst::renderer& r) {
          std::string s = without_bidi_controls(r(text));
          auto n = text::whole_number(s);
          return n ? format_age(*n, now) : s;
        }});
  // The text of the partial named inside, for tables.js.
  d.set("row_template", mst::lambda2{[](const std::string& text, const mst::renderer&) {
          return template_source(std::string(text::trim(text)));
        }});
  // Percent-encodes the (unescaped) inner text for use inside a URL.
  d.set("urlenc", mst::lambda2{[](const std::string& text, const mst::renderer& r) {
          return percent_encode(html_unescape(r(text)));
        }});
  return d;
}

// Every template whose name starts with "_" is also a partial, `{{> _name}}`
// without ".html", standing inline where it is included (its last line end dropped).
void add_partials(mst::data& data) {
  for (const auto& [name, text] : resources::templates()) {
    if (name.empty() || name[0] != '_') continue;
    std::string inline_text = text;
    if (!inline_text.empty() && inline_text.back() == '\n') inline_text.pop_back();
    data.set(name.substr(0, name.rfind(".html")), mst::partial{[inline_text] { return inline_text; }});
  }
}

std::string render_one(const std::string& name, const mst::data& data) {
  const auto& all = resources::templates();
  auto it = all.find(name);
  if (it == all.end()) throw std::runtime_error("missing template " + name);
  mst::mustache tmpl{it->second};
  if (!tmpl.is_valid()) throw std::runtime_error("invalid template " + name + ": " + tmpl.error_message());
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error("template " + name + " failed: " + tmpl.error_message());
  return out;
}

void add_build_values(mst::data& data) {
  const BuildIdentity& id = build_identity();
  data["product"] = mst::data{id.product};
  data["version"] = mst::data{id.version};
  data["commit"] = mst::data{id.commit};
  data["built_at"] = mst::data{id.built_at};
}

// The page's title and the navigation, its own entry marked current. The
// navigation is the program's own text, written here rather than as template
// values: one line per entry.
void add_layout_values(mst::data& data, const std::string& template_name) {
  const PageTitle* page = find_page_title(template_name);
  data["page_title"] = mst::data{page ? page->title : std::string()};
  std::string nav;
  for (const NavLink& n : nav_links()) {
    if (n.separated) nav += "    <span class=\"nav-sep\" aria-hidden=\"true\"></span>\n";
    nav += "    <a href=\"" + mst::html_escape(n.href) + "\"";
    if (page && page->nav == n.key) nav += " aria-current=\"page\"";
    nav += ">" + mst::html_escape(n.label) + "</a>\n";
  }
  data["nav_links"] = mst::data{nav};
}

}  // namespace

std::string escape_html(const std::string& text) { return mst::html_escape(text); }

std::string format_count(long long n) { return format_number(std::to_string(n)); }

std::string format_age(long long epoch, long long now) {
  if (epoch == 0) return "never";
  long long d = now - epoch;
  if (d < 0) return "in the future";
  if (d < 60) return "just now";
  auto unit = [](long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s") + " ago";
  };
  if (d < 3600) return unit(d / 60, "minute");
  if (d < 86400) return unit(d / 3600, "hour");
  if (d < 86400 * 365) return unit(d / 86400, "day");
  long long years = d / (86400 * 365);
  long long days = (d % (86400 * 365)) / 86400;
  std::string out = std::to_string(years) + (years == 1 ? " year" : " years");
  if (days) out += ", " + std::to_string(days) + (days == 1 ? " day" : " days");
  return out + " ago";
}

std::string format_date(long long epoch) {
  return epoch == 0 ? "\u2014" : utc_format(epoch, "%Y-%m-%d %H:%M UTC");
}


std::vector<std::string> template_names() {
  std::vector<std::string> names;
  for (const auto& [name, _] : resources::templates()) names.push_back(name);
  return names;
}

namespace {

// Marks where a page's own content goes in the layout.
constexpr const char* kContentMark = "\x01tallywick-content\x01";

}  // namespace

std::string render_layout_head(const std::string& template_name) {
  mst::data data{mst::data::type::object};
  add_build_values(data);
  add_layout_values(data, template_name);
  data.set("content", std::string(kContentMark));
  std::string whole = render_one("base.html", data);
  return whole.substr(0, whole.find(kContentMark));
}

std::string render_fragment(const std::string& template_name, const json& context) {
  mst::data data{mst::data::type::object};
  for (auto it = context.begin(); it != context.end(); ++it) data[it.key()] = to_data(it.value());
  mst::data h = helpers(now_epoch());
  for (const char* k : {"num", "date", "ago", "row_template", "urlenc"}) data.set(k, *h.get(k));
  add_partials(data);
  return render_one(template_name, data);
}

std::string render_page(const std::string& template_name, const json& context) {
  // The shared build values, then the page's values (which win), converted
  // straight from the context rather than from a merged copy of it.
  mst::data data{mst::data::type::object};
  add_build_values(data);
  for (auto it = context.begin(); it != context.end(); ++it) data[it.key()] = to_data(it.value());

  add_layout_values(data, template_name);

  mst::data h = helpers(now_epoch());
  for (const char* k : {"num", "date", "ago", "row_template", "urlenc"}) data.set(k, *h.get(k));
  add_partials(data);

  std::string content = render_one(template_name, data);
  data.set("content", content);
  return render_one("base.html", data);
}

}  // namespace tallywick::web
