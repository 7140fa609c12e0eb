#include "bridge/registry.h"

#include <exception>

#include "base/text.h"

namespace qm::bridge {

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

OrderedJson ResultCodec<std::string>::encode(const std::string& v) {
  if (utf8Valid(v)) return v;
  return utf8Sanitize(v);
}

namespace detail {

std::string shapeError(const std::string& op) { return op + ": arguments must be a list"; }

std::string countError(const std::string& op, std::size_t want, std::size_t got) {
  return sprintf("%s: expected %zu argument%s, got %zu", op.c_str(), want, want == 1 ? "" : "s",
                 got);
}

std::string typeError(const std::string& op, std::size_t index, const char* want, const Json& got) {
  if (std::string_view(want) == "integer" && got.is_number_integer()) {
    return sprintf("%s: argument %zu: integer out of range", op.c_str(), index + 1);
  }
  return sprintf("%s: argument %zu: expected %s, got %s", op.c_str(), index + 1, want,
                 jsonTypeName(got).c_str());
}

}  // namespace detail

void Registry::add(Operation op) {
  std::string key = op.qualifiedName();
  auto it = index_.find(key);
  if (it != index_.end()) {
    ops_[it->second] = std::move(op);
    return;
  }
  index_.emplace(std::move(key), ops_.size());
  ops_.push_back(std::move(op));
}

const Operation* Registry::find(std::string_view object, std::string_view name) const {
  std::string key;
  key.append(object).append(".").append(name);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &ops_[it->second];
}

void Registry::declareObject(std::string object) {
  for (const auto& o : declared_) {
    if (o == object) return;
  }
  declared_.push_back(std::move(object));
}

std::vector<std::string> Registry::objects() const {
  std::vector<std::string> out = declared_;
  for (const auto& op : ops_) {
    bool seen = false;
    for (const auto& o : out) seen = seen || o == op.object;
    if (!seen) out.push_back(op.object);
  }
  return out;
}

CallResult Registry::call(std::string_view object, std::string_view name, const Json& args) const {
  const Operation* op = find(object, name);
  if (!op) {
    return CallResult::fail(
        sprintf("unknown operation %s.%s", std::string(object).c_str(), std::string(name).c_str()));
  }
  if (gate_) gate_();
  try {
    return op->invoke(args);
  } catch (const std::exception& e) {
    return CallResult::fail(op->qualifiedName() + ": " + e.what());
  }
}

std::string tsBindings(const Registry& r) {
  std::string out;
  out +=
      "// Generated from the native table of bound operations (src/app/bound_operations.cpp).\n"
      "// Do not edit: rebuild the `qm_ts_bindings` target to regenerate; the native test suite\n"
      "// fails while this file and the table disagree.\n"
      "import { callNative } from './call'\n";
  std::vector<std::string> declared;
  for (const auto& op : r.operations()) {
    const auto& [name, fields] = op.resultInterface;
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& d : declared) seen = seen || d == name;
    if (seen) continue;
    declared.push_back(name);
    out += "\nexport interface " + name + " {\n";
    std::string_view rest = fields;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view field = trimSpace(rest.substr(0, semi));
      if (!field.empty()) out += "  " + std::string(field) + "\n";
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    out += "}\n";
  }
  for (const auto& object : r.objects()) {
    out += "\nexport const " + object + " = {\n";
    for (const auto& op : r.operations()) {
      if (op.object != object) continue;
      std::string params, args;
      for (std::size_t i = 0; i < op.argTypes.size(); ++i) {
        if (i) params += ", ";
        std::string a = "arg" + std::to_string(i + 1);
        params += a + ": " + op.argTypes[i];
        args += ", " + a;
      }
      out += "  " + op.name + ": (" + params + "): Promise<" + op.resultType + "> =>\n";
      out += "    callNative<" + op.resultType + ">('" + object + "', '" + op.name + "'" + args +
             "),\n";
    }
    out += "}\n";
  }
  return out;
}

Json runtimeManifest(const Registry& r) {
  Json m = Json::object();
  for (const auto& o : r.objects()) m[o] = Json::array();
  for (const auto& op : r.operations()) {
    if (!m.contains(op.object)) m[op.object] = Json::array();
    m[op.object].push_back(op.name);
  }
  return m;
}

}  // namespace qm::bridge
