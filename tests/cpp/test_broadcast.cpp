#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/broadcast.hpp"

using stridekit::runtime::Receiver;
using stridekit::runtime::RecvStep;
using stridekit::runtime::Sender;
using Kind = RecvStep<int>::Kind;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
    Sender<int> tx(4);
    EXPECT_FALSE(tx.send(1)) << "nobody subscribed: dropped";
    auto a = tx.subscribe();
    EXPECT_TRUE(tx.send(2));
    auto b = tx.subscribe();
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(a.try_recv().value, 2);
    EXPECT_EQ(a.try_recv().value, 3);
    EXPECT_EQ(a.try_recv().kind, Kind::Empty);
    EXPECT_EQ(b.try_recv().value, 3);
    EXPECT_EQ(b.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLostThenGetsTheOldestHeld) {
    Sender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto step = rx.try_recv();
    EXPECT_EQ(step.kind, Kind::Lagged);
    EXPECT_EQ(step.lagged, 6u);
    for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.try_recv().value, want);
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

// Slots are constructed as they are first written; every value the channel
// still holds is released with it, in small and in large (page-mapped)
// channels alike.
TEST(Broadcast, HoldsTheLastValuesAndReleasesThemWithTheChannel) {
    for (const std::size_t capacity : {std::size_t{3}, std::size_t{5000}}) {
        auto counter = std::make_shared<int>(0);
        {
            Sender<std::shared_ptr<int>> tx(capacity);
            auto rx = tx.subscribe();
            for (std::size_t i = 0; i < capacity / 2; ++i) tx.send(counter);
            EXPECT_EQ(counter.use_count(), static_cast<long>(1 + capacity / 2)) << "half full";
            for (std::size_t i = 0; i < 2 * capacity + 1; ++i) tx.send(counter);
            EXPECT_EQ(counter.use_count(), static_cast<long>(1 + capacity)) << "full: the oldest overwritten";
            EXPECT_EQ(rx.try_recv().kind, RecvStep<std::shared_ptr<int>>::Kind::Lagged);
            EXPECT_EQ(rx.try_recv().value, counter);
        }
        EXPECT_EQ(counter.use_count(), 1) << capacity;
    }
}

TEST(Broadcast, EndsWhenTheLastSenderIsGoneAfterDraining) {
    auto tx = std::make_unique<Sender<int>>(4);
    auto rx = tx->subscribe();
    auto copy = std::make_unique<Sender<int>>(*tx);
    tx->send(7);
    tx.reset();
    EXPECT_EQ(rx.try_recv().value, 7);
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty) << "a copy still sends";
    copy.reset();
    EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
    EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

TEST(Broadcast, WakerRunsOnceOnSendOrClose) {
    auto tx = std::make_unique<Sender<int>>(4);
    auto rx = tx->subscribe();
    int woken = 0;
    auto [step, id] = rx.poll([&] { ++woken; });
    EXPECT_EQ(step.kind, Kind::Empty);
    EXPECT_NE(id, 0u);
    tx->send(1);
    tx->send(2);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(rx.poll([&] { ++woken; }).first.value, 1) << "available at once: no waker registered";
    EXPECT_EQ(rx.try_recv().value, 2);
    EXPECT_EQ(rx.poll([&] { ++woken; }).first.kind, Kind::Empty);
    tx.reset();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

TEST(Broadcast, CancelledWakerDoesNotRun) {
    Sender<int> tx(4);
    auto rx = tx.subscribe();
    int woken = 0;
    auto [step, id] = rx.poll([&] { ++woken; });
    EXPECT_TRUE(rx.cancel_waker(id));
    tx.send(1);
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(rx.cancel_waker(id));
}

TEST(Broadcast, ValuesAreReleasedWhenOverwritten) {
    Sender<std::shared_ptr<std::string>> tx(2);
    auto rx = tx.subscribe();
    auto first = std::make_shared<std::string>("a");
    std::weak_ptr<std::string> watch = first;
    tx.send(std::move(first));
    tx.send(std::make_shared<std::string>("b"));
    EXPECT_FALSE(watch.expired());
    tx.send(std::make_shared<std::string>("c"));
    EXPECT_TRUE(watch.expired());
}
