// The bound-object registry: the operations the UI may call, each with declared C++ argument and
// result types. A call arrives as a JSON array of arguments; each is decoded into the declared
// type (a wrong count or type is a rejection with a clear text, never a crash) and the result is
// encoded as JSON. An operation's non-empty Error rejects the UI's promise with exactly its text.
//
// The same table describes each operation's TypeScript signature, so the UI's wrappers are
// generated from it (see tsBindings) and cannot drift from the native side.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::bridge {

using Json = nlohmann::json;
// Results keep the order of their keys (records whose key order is part of what they promise).
using OrderedJson = nlohmann::ordered_json;

// The answer to one call: a JSON value (null when the operation answers nothing) or an error text.
struct CallResult {
  OrderedJson value;
  bool failed = false;
  std::string error;

  static CallResult ok(OrderedJson v = nullptr) { return {std::move(v), false, {}}; }
  static CallResult fail(std::string text) { return {nullptr, true, std::move(text)}; }
};

// ---- Argument and result codecs --------------------------------------------------------------
// ArgCodec<T>::decode returns false when the JSON value does not fit T; `name` names T in
// rejection texts and `tsType` in the generated wrappers.

template <class T, class Enable = void>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static constexpr const char* tsType = "string";
  static constexpr const char* name = "string";
  static bool decode(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
};
template <>
struct ArgCodec<bool> {
  static constexpr const char* tsType = "boolean";
  static constexpr const char* name = "boolean";
  static bool decode(const Json& j, bool& out) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  }
};
// Integers: whole JSON numbers inside the type's range (1.5 or 2^40 for an int are rejected).
template <class T>
struct ArgCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* tsType = "number";
  static constexpr const char* name = "integer";
  static bool decode(const Json& j, T& out) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return false;
      } else {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_number_float()) {
      // JavaScript numbers are doubles: accept 3.0 as 3, refuse fractions and out-of-range values.
      double d = j.get<double>();
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d)) return false;
      return decode(Json(static_cast<std::int64_t>(d)), out);
    }
    return false;
  }
};
template <>
struct ArgCodec<std::vector<std::string>> {
  static constexpr const char* tsType = "Array<string>";
  static constexpr const char* name = "array of strings";
  static bool decode(const Json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return false;
    out.clear();
    for (const auto& e : j) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  }
};

// The JSON type name of a value, for rejection texts.
std::string jsonTypeName(const Json& j);

// Results. Operations return one of: void, Error, T, or std::pair<T, Error>, where T is
// std::string, bool, an integer, Json or OrderedJson (an object), or a record with to_json and a
// TsName trait (a to_json for OrderedJson keeps the record's key order).
template <class T>
struct ResultCodec {
  // Records: declare `static constexpr const char* tsName` (the TypeScript interface's name),
  // `static constexpr const char* tsFields` (its body, e.g. "version: string; deviceId: string")
  // and an nlohmann to_json. The generated wrappers then declare the interface.
  static constexpr const char* tsType = T::tsName;
  static OrderedJson encode(const T& v) {
    if constexpr (std::is_constructible_v<OrderedJson, const T&>) {
      return OrderedJson(v);
    } else {
      return OrderedJson(Json(v));
    }
  }
};

// The TypeScript interface a result type brings along ("" for plain types).
template <class T>
std::pair<std::string, std::string> tsInterfaceOf() {
  if constexpr (requires {
                  T::tsName;
                  T::tsFields;
                }) {
    return {T::tsName, T::tsFields};
  } else {
    return {};
  }
}
template <>
struct ResultCodec<std::string> {
  static constexpr const char* tsType = "string";
  static OrderedJson encode(const std::string& v);  // invalid UTF-8 is repaired, never thrown on
};
template <>
struct ResultCodec<bool> {
  static constexpr const char* tsType = "boolean";
  static OrderedJson encode(bool v) { return v; }
};
template <>
struct ResultCodec<std::int64_t> {
  static constexpr const char* tsType = "number";
  static OrderedJson encode(std::int64_t v) { return v; }
};
template <>
struct ResultCodec<int> {
  static constexpr const char* tsType = "number";
  static OrderedJson encode(int v) { return v; }
};
template <>
struct ResultCodec<Json> {
  static constexpr const char* tsType = "Record<string, any>";
  static OrderedJson encode(const Json& v) { return OrderedJson(v); }
};
template <>
struct ResultCodec<OrderedJson> {
  static constexpr const char* tsType = "Record<string, any>";
  static OrderedJson encode(const OrderedJson& v) { return v; }
};

// ---- Operations --------------------------------------------------------------------------------

struct Operation {
  std::string object;                 // "App" or "VPNHelper"
  std::string name;                   // "ReadLogFile"
  std::vector<std::string> argTypes;  // TypeScript types, in order
  std::string resultType;             // TypeScript type of the promise's value ("void" for none)
  std::pair<std::string, std::string> resultInterface;  // a record's interface: name, fields
  std::function<CallResult(const Json& args)> invoke;

  std::string qualifiedName() const { return object + "." + name; }
};

namespace detail {

template <class R>
struct ResultOf {
  static const char* tsType() { return ResultCodec<R>::tsType; }
  static std::pair<std::string, std::string> tsInterface() { return tsInterfaceOf<R>(); }
  template <class F>
  static CallResult run(F&& f) {
    return CallResult::ok(ResultCodec<R>::encode(f()));
  }
};
template <>
struct ResultOf<void> {
  static const char* tsType() { return "void"; }
  static std::pair<std::string, std::string> tsInterface() { return {}; }
  template <class F>
  static CallResult run(F&& f) {
    f();
    return CallResult::ok();
  }
};
template <>
struct ResultOf<Error> {
  static const char* tsType() { return "void"; }
  static std::pair<std::string, std::string> tsInterface() { return {}; }
  template <class F>
  static CallResult run(F&& f) {
    Error e = f();
    if (e) return CallResult::fail(e.message());
    return CallResult::ok();
  }
};
template <class T>
struct ResultOf<std::pair<T, Error>> {
  static const char* tsType() { return ResultCodec<T>::tsType; }
  static std::pair<std::string, std::string> tsInterface() { return tsInterfaceOf<T>(); }
  template <class F>
  static CallResult run(F&& f) {
    auto [v, e] = f();
    if (e) return CallResult::fail(e.message());
    return CallResult::ok(ResultCodec<T>::encode(v));
  }
};

std::string shapeError(const std::string& op);
std::string countError(const std::string& op, std::size_t want, std::size_t got);
std::string typeError(const std::string& op, std::size_t index, const char* want, const Json& got);

template <class... A, std::size_t... I>
bool decodeAll(const std::string& op, const Json& args, std::tuple<A...>& out, std::string& err,
               std::index_sequence<I...>) {
  bool ok = true;
  (
      [&] {
        if (!ok) return;
        if (!ArgCodec<A>::decode(args[I], std::get<I>(out))) {
          err = typeError(op, I, ArgCodec<A>::name, args[I]);
          ok = false;
        }
      }(),
      ...);
  return ok;
}

}  // namespace detail

// Makes an operation from a callable with the declared argument types A... and result R.
template <class R, class... A>
Operation makeOperation(std::string object, std::string name, std::function<R(A...)> fn) {
  Operation op;
  op.object = std::move(object);
  op.name = std::move(name);
  op.argTypes = {ArgCodec<std::decay_t<A>>::tsType...};
  op.resultType = detail::ResultOf<R>::tsType();
  op.resultInterface = detail::ResultOf<R>::tsInterface();
  std::string qualified = op.qualifiedName();
  op.invoke = [fn = std::move(fn), qualified](const Json& args) -> CallResult {
    constexpr std::size_t n = sizeof...(A);
    if (!args.is_array()) return CallResult::fail(detail::shapeError(qualified));
    if (args.size() != n) return CallResult::fail(detail::countError(qualified, n, args.size()));
    std::tuple<std::decay_t<A>...> decoded;
    std::string err;
    if (!detail::decodeAll(qualified, args, decoded, err, std::index_sequence_for<A...>{}))
      return CallResult::fail(err);
    return detail::ResultOf<R>::run([&] { return std::apply(fn, std::move(decoded)); });
  };
  return op;
}

// The bound operations, in declaration order.
class Registry {
 public:
  template <class R, class... A>
  void bind(std::string object, std::string name, std::function<R(A...)> fn) {
    add(makeOperation<R, A...>(std::move(object), std::move(name), std::move(fn)));
  }
  void add(Operation op);
  // Makes `object` known to the UI even while it has no operation yet.
  void declareObject(std::string object);

  const Operation* find(std::string_view object, std::string_view name) const;
  const std::vector<Operation>& operations() const { return ops_; }
  std::vector<std::string> objects() const;  // in order of first appearance

  // Runs one call synchronously: unknown operations and undecodable arguments are rejected; a
  // C++ exception thrown by the operation is reported as a rejection, too.
  CallResult call(std::string_view object, std::string_view name, const Json& args) const;

  // Runs before every call, on the caller's task: a call that arrives while the process is
  // still setting up waits there (set before any call can arrive).
  void setCallGate(std::function<void()> gate) { gate_ = std::move(gate); }

 private:
  std::vector<Operation> ops_;
  std::function<void()> gate_;
  std::vector<std::string> declared_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The TypeScript module of wrappers for every bound operation (frontend/src/native/bindings.ts).
std::string tsBindings(const Registry& r);

// The object/operation list the injected runtime builds window.go.main from.
Json runtimeManifest(const Registry& r);

}  // namespace qm::bridge
