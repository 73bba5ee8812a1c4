// The monitor's one bound on starts and stops in flight, and the front's
// records that wait at it: a front's loop is told to read again once a
// place frees, and a front at its own bound is read, to be refused.
#include "monitor/request_bound.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include "monitor/front_outbox.hpp"
#include "monitor/front_requests.hpp"

namespace velora::monitor {
namespace {

bool woken(const FrontOutbox& outbox) {
  pollfd readable{outbox.wake_fd(), POLLIN, 0};
  return ::poll(&readable, 1, 0) == 1;
}

TEST(RequestBound, GivesNoPlacePastItsLimitAndWakesTheWaitersOnceOneFrees) {
  RequestBound bound(2);
  auto first = std::make_shared<FrontOutbox>();
  auto second = std::make_shared<FrontOutbox>();
  ASSERT_TRUE(bound.take());
  EXPECT_TRUE(bound.has_room(first));
  ASSERT_TRUE(bound.take());
  EXPECT_FALSE(bound.take());
  EXPECT_EQ(bound.in_flight(), 2u);
  // Asked again and again, as the loop does: listed once, woken once.
  EXPECT_FALSE(bound.has_room(first));
  EXPECT_FALSE(bound.has_room(first));
  EXPECT_FALSE(bound.has_room(second));
  EXPECT_FALSE(woken(*first));
  bound.release();
  EXPECT_TRUE(woken(*first));
  EXPECT_TRUE(woken(*second));
  EXPECT_TRUE(bound.has_room(first));
  EXPECT_TRUE(bound.take());
}

TEST(RequestBound, AFrontWaitsWhileOtherFrontsHoldEveryPlace) {
  RequestBound bound(1);
  ASSERT_TRUE(bound.take());  // a job of a front that has gone
  auto outbox = std::make_shared<FrontOutbox>();
  FrontRequests requests(outbox, bound);
  EXPECT_FALSE(requests.may_read());
  bound.release();
  EXPECT_TRUE(woken(*outbox));
  EXPECT_TRUE(requests.may_read());
}

}  // namespace
}  // namespace velora::monitor
