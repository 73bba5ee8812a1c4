/*
 * Tests InlineFunction, a move-only-capable callable wrapper with a fixed inline capacity. One
 * template drives a small and a large callable through the same moves, call and reset, watching
 * the capture through a weak pointer. Other tests cover empty sources and move-only captures.
 */
#include "support/inline_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace velora {
namespace {

using Small = InlineFunction<int(int), 32>;

// Counts the live copies of a capture, so that a lost or doubled destruction shows.
struct Tracked {
  std::shared_ptr<int> alive;
  int add;
  int operator()(int x) const { return x + add; }
};

struct Large {
  std::shared_ptr<int> alive;
  std::array<char, 64> padding{};
  int operator()(int x) const { return x * 2; }
};

// These keep the two callables on different sides of the 32-byte capacity, so the shared test
// exercises both kinds of storage.
static_assert(Small::fits_inline<Tracked>());
static_assert(!Small::fits_inline<Large>());

template <class Callable>
void moves_call_and_destroy_once(Callable callable, int input, int expected) {
  std::weak_ptr<int> watch = callable.alive;
  {
    Small first(std::move(callable));
    // Drops any reference left in the parameter, so only the function keeps the capture alive.
    callable.alive.reset();
    Small second(std::move(first));
    EXPECT_FALSE(first);
    Small third;
    third = std::move(second);
    EXPECT_FALSE(second);
    ASSERT_TRUE(third);
    EXPECT_EQ(third(input), expected);
    EXPECT_FALSE(watch.expired());
    // Clearing must destroy the capture right here, before the scope ends. Until then the moves
    // must have kept it alive.
    third = nullptr;
    EXPECT_TRUE(watch.expired()) << "the capture outlived its function";
  }
}

TEST(InlineFunction, KeepsItsCaptureThroughMovesAndReleasesItOnce) {
  moves_call_and_destroy_once(Tracked{std::make_shared<int>(), 5}, 1, 6);
  moves_call_and_destroy_once(Large{std::make_shared<int>()}, 4, 8);
}

TEST(InlineFunction, EmptyFromNullOrAnEmptyStdFunction) {
  using Failure = InlineFunction<void(std::string), 48>;
  EXPECT_FALSE(Failure(nullptr));
  // An empty std::function is itself an object, so emptiness must be detected rather than wrapped.
  EXPECT_FALSE(Failure(std::function<void(std::string)>()));
  void (*no_function)(std::string) = nullptr;
  EXPECT_FALSE(Failure(no_function));
  EXPECT_TRUE(Failure([](std::string) {}));
  Failure empty;
  EXPECT_THROW(empty("x"), std::bad_function_call);
}

TEST(InlineFunction, MovesAMoveOnlyCallableAndItsArgument) {
  auto owned = std::make_unique<std::string>("kept");
  InlineFunction<std::string(std::string), 32> join(
      [owned = std::move(owned)](std::string tail) { return *owned + std::move(tail); });
  auto moved = std::move(join);
  EXPECT_EQ(moved(std::string(" whole")), "kept whole");
}

}  // namespace
}  // namespace velora
