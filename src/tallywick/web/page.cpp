/*
 * Holds the request lookups, the reply factories and the registry that page files fill at
 * start-up. Each PageRegistration appends its routes, titles and navigation entries to one shared
 * Registry; add_registered_routes later runs the route callbacks on a Router, and titles and links
 * are read from the same store. The Registry has no lock, so registering must be over before other
 * threads read it.
 */
#include "tallywick/web/page.h"

#include <algorithm>

namespace tallywick::web {
namespace {

// The first of several fields with the same name wins. nullopt means the field is absent; a field
// sent empty gives an empty string.
std::optional<std::string> first(const Params& params, const std::string& name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

bool holds_control_characters(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; without
    // the cast, UTF-8 text such as "é" would be taken for control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::optional<std::string> PageRequest::query_value(const std::string& name) const { return first(query, name); }
std::optional<std::string> PageRequest::form_value(const std::string& name) const { return first(form, name); }

std::vector<std::string> PageRequest::form_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : form)
    if (k == name) out.push_back(v);
  return out;
}

PageReply PageReply::page(std::string template_name, json context) {
  PageReply r;
  r.template_name = std::move(template_name);
  r.context = std::move(context);
  return r;
}

PageReply PageReply::redirect(std::string location) {
  PageReply r;
  r.status = 302;
  r.location = std::move(location);
  return r;
}

PageReply PageReply::not_found() {
  PageReply r;
  r.status = 404;
  return r;
}

PageReply PageReply::text(int status, std::string body) {
  PageReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

PageReply PageReply::download(std::string body, std::string content_type, std::string name) {
  PageReply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.attachment_name = std::move(name);
  return r;
}

PageReply PageReply::streamed_download(std::string content_type, std::string name,
                                       std::function<void(const PieceWriter& write)> writer) {
  PageReply r;
  r.content_type = std::move(content_type);
  r.attachment_name = std::move(name);
  r.writer = std::move(writer);
  return r;
}

void Router::add(std::string method, std::string pattern, PageHandler handler) {
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

namespace {

// Filled during static initialisation, read only afterwards.
struct Registry {
  std::vector<std::function<void(Router&)>> routes;
  std::vector<PageTitle> titles;
  std::vector<NavLink> nav;
};

// A function-local static is built on the first call, so a registration in another source file can
// use it whatever order the static objects are initialised in.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

PageRegistration::PageRegistration(std::function<void(Router&)> routes, std::vector<PageTitle> titles,
                                   std::vector<NavLink> nav) {
  Registry& r = registry();
  r.routes.push_back(std::move(routes));
  for (auto& t : titles) r.titles.push_back(std::move(t));
  for (auto& n : nav) r.nav.push_back(std::move(n));
}

void add_registered_routes(Router& router) {
  for (const auto& add : registry().routes) add(router);
}

// The result points into the registry's vector: a later registration could move the elements and
// leave it dangling.
const PageTitle* find_page_title(const std::string& template_name) {
  for (const auto& t : registry().titles)
    if (t.template_name == template_name) return &t;
  return nullptr;
}

std::vector<NavLink> nav_links() {
  std::vector<NavLink> out = registry().nav;
  // Sorts a copy; the stable sort keeps links with equal `order` in the order they were
  // registered.
  std::stable_sort(out.begin(), out.end(), [](const NavLink& a, const NavLink& b) { return a.order < b.order; });
  return out;
}

// An absent `confirm` compares unequal to the text, so it does not confirm; if the field is
// repeated, the first one decides.
bool confirmed(const PageRequest& req) { return req.form_value("confirm") == "DELETE"; }

}  // namespace tallywick::web
