// A back end that forwards every operation to another one and reports the
// name of each operation it forwarded (the queries excepted) to `after`:
// the frame of test wrappers that change or watch one operation of any
// back end.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/backend.hpp"

namespace torvex::fixture {

class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
  Backend& inner() { return *inner_; }

 protected:
  // Called after each forwarded operation, whatever its result.
  virtual void after(std::string_view) {}

 private:
  // Runs one forwarded call, then `after` with the operation's name.
  template <class Call>
  decltype(auto) forward(std::string_view op, Call&& call) {
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
      call();
      after(op);
    } else {
      auto result = call();
      after(op);
      return result;
    }
  }

 public:
  // Queries (CONST) are answered by the inner back end; every other
  // operation is forwarded and reported.
#define TORVEX_FORWARD_QUAL_CONST(ret, name, params, args) \
  ret name params const override { return inner_->name args; }
#define TORVEX_FORWARD_QUAL_NONE(ret, name, params, args) \
  ret name params override { return forward(#name, [&] { return inner_->name args; }); }
#define TORVEX_FORWARD(slot, kind, qual, ret, name, params, args) TORVEX_FORWARD_QUAL_##qual(ret, name, params, args)
  TORVEX_BACKEND_OPS(TORVEX_FORWARD)
#undef TORVEX_FORWARD
#undef TORVEX_FORWARD_QUAL_NONE
#undef TORVEX_FORWARD_QUAL_CONST

 private:
  std::unique_ptr<Backend> inner_;
};

}  // namespace torvex::fixture
