#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/broadcast.hpp"

using stridekit::util::Receiver;
using stridekit::util::RecvStep;
using stridekit::util::Sender;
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

// The notice comes with the oldest value held: sends made between the notice
// and the next step do not turn that step into another notice.
// A receiver that read nothing while `sent` values went into a channel of
// 4: told of a loss only when values were overwritten, then given every
// value still held.
struct LagCase {
    int sent;
    std::uint64_t lost;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReceiverIsToldOfALossOnlyWhenValuesWereOverwritten) {
    const auto [sent, lost] = GetParam();
    Sender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < sent; ++i) tx.send(i);
    if (lost > 0) {
        const auto step = rx.try_recv();
        EXPECT_EQ(step.kind, Kind::Lagged);
        EXPECT_EQ(step.lagged, lost);
    }
    for (int want = static_cast<int>(lost); want < sent; ++want) {
        const auto step = rx.try_recv();
        ASSERT_EQ(step.kind, Kind::Value) << "value " << want;
        EXPECT_EQ(step.value, want);
    }
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

INSTANTIATE_TEST_SUITE_P(Behind, BroadcastLag,
                         ::testing::Values(LagCase{3, 0}, LagCase{4, 0}, LagCase{5, 1}, LagCase{10, 6}),
                         [](const auto& info) {
                             return "sent" + std::to_string(info.param.sent) + "lost" +
                                    std::to_string(info.param.lost);
                         });

TEST(Broadcast, AfterALagNoticeTheNextStepIsAValueWhateverIsSentMeanwhile) {
    Sender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    EXPECT_EQ(rx.try_recv().lagged, 6u);
    for (int i = 10; i < 13; ++i) tx.send(i);
    auto step = rx.try_recv();
    ASSERT_EQ(step.kind, Kind::Value);
    EXPECT_EQ(step.value, 6) << "the oldest held at the notice";
    step = rx.try_recv();
    EXPECT_EQ(step.kind, Kind::Lagged) << "the loss since then comes on a later step";
    EXPECT_EQ(step.lagged, 2u);  // 7 and 8 were overwritten
    for (int want = 9; want < 13; ++want) EXPECT_EQ(rx.try_recv().value, want);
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

// A value read by the only receiver leaves the channel with it (a queue
// that has been read holds nothing); with two receivers the channel keeps
// it until it is overwritten, and both get it. A lagging receiver's oldest
// value is taken the same way.
TEST(Broadcast, TheOnlyReceiverTakesWhatItReadsOutOfTheChannel) {
    for (const int receivers : {1, 2}) {
        SCOPED_TRACE(std::to_string(receivers) + " receivers");
        Sender<std::shared_ptr<int>> tx(4);
        std::vector<Receiver<std::shared_ptr<int>>> rxs;
        for (int i = 0; i < receivers; ++i) rxs.push_back(tx.subscribe());
        auto value = std::make_shared<int>(7);
        tx.send(value);
        for (auto& rx : rxs) EXPECT_EQ(rx.try_recv().value, value);
        EXPECT_EQ(value.use_count(), receivers == 1 ? 1 : 2);
        for (int i = 0; i < 6; ++i) tx.send(value);  // two lost, four held
        EXPECT_EQ(rxs[0].try_recv().kind, RecvStep<std::shared_ptr<int>>::Kind::Lagged);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rxs[0].try_recv().value, value);
        EXPECT_EQ(value.use_count(), receivers == 1 ? 1 : 5);
    }
}

// Run under ThreadSanitizer too (-DSTRIDEKIT_TSAN=ON): senders on several
// threads, fast and slow receivers waiting through wakers, and every sender
// dropped while the receivers wait. Each receiver gets every value or counts
// it as lost, in each sender's order, never two notices in a row, then the end.
TEST(BroadcastStress, ConcurrentSendersLaggingReceiversAndSendersDroppedWhileWaiting) {
    using Value = std::uint64_t;
    constexpr int kSenders = 4;
    constexpr Value kPerSender = 3000;
    auto origin = std::make_unique<Sender<Value>>(64);

    struct Outcome {
        std::vector<Value> values;
        Value lagged = 0;
        bool two_notices_in_a_row = false;
        bool closed = false;
    };
    std::vector<Outcome> outcomes(4);
    std::vector<std::thread> receivers;
    for (int r = 0; r < 4; ++r) {
        receivers.emplace_back([&, r, rx = origin->subscribe()]() mutable {
            Outcome& out = outcomes[r];
            std::mutex mutex;
            std::condition_variable cv;
            bool woken = false;
            bool last_was_notice = false;
            for (;;) {
                auto [step, id] = rx.poll([&] {
                    std::lock_guard lock(mutex);
                    woken = true;
                    cv.notify_one();
                });
                if (step.kind == RecvStep<Value>::Kind::Empty) {
                    std::unique_lock lock(mutex);
                    cv.wait(lock, [&] { return woken; });
                    woken = false;
                    continue;
                }
                if (step.kind == RecvStep<Value>::Kind::Closed) {
                    out.closed = true;
                    return;
                }
                const bool notice = step.kind == RecvStep<Value>::Kind::Lagged;
                out.two_notices_in_a_row |= notice && last_was_notice;
                last_was_notice = notice;
                if (notice)
                    out.lagged += step.lagged;
                else
                    out.values.push_back(*step.value);
                if (r % 2 == 1) std::this_thread::yield();  // a slow one
            }
        });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, tx = std::make_unique<Sender<Value>>(*origin)]() mutable {
            for (Value i = 0; i < kPerSender; ++i) tx->send((Value(s) << 32) | i);
            tx.reset();  // dropped while receivers wait
        });
    }
    origin.reset();
    for (auto& t : senders) t.join();
    for (auto& t : receivers) t.join();

    for (const auto& out : outcomes) {
        EXPECT_TRUE(out.closed);
        EXPECT_FALSE(out.two_notices_in_a_row);
        EXPECT_EQ(out.values.size() + out.lagged, kSenders * kPerSender) << "every value received or counted as lost";
        std::map<Value, Value> next_of_sender;
        for (Value v : out.values) {
            auto [it, fresh] = next_of_sender.emplace(v >> 32, 0);
            EXPECT_GE(v & 0xFFFFFFFF, it->second) << "out of order for sender " << (v >> 32);
            it->second = (v & 0xFFFFFFFF) + 1;
        }
    }
}

// Finishing ends the channel normally, for every sender: receivers drain,
// then see Finished (also one that subscribes later); nothing more is sent,
// and a waiting receiver is woken once.
TEST(Broadcast, FinishingEndsTheChannelAfterDraining) {
    Sender<int> tx(4);
    Sender<int> copy(tx);
    auto rx = tx.subscribe();
    auto waiting = tx.subscribe();
    int woken = 0;
    EXPECT_EQ(waiting.poll([&] { ++woken; }).first.kind, Kind::Empty);
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(waiting.try_recv().value, 1);
    EXPECT_EQ(waiting.poll([&] { ++woken; }).first.kind, Kind::Empty);
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(waiting.poll([&] { ++woken; }).first.value, 2);
    EXPECT_EQ(waiting.poll([&] { ++woken; }).first.kind, Kind::Empty);
    copy.finish();
    EXPECT_EQ(woken, 3) << "the end wakes a waiting receiver";
    tx.finish();
    EXPECT_FALSE(tx.send(3)) << "nothing is sent after the end";
    EXPECT_EQ(rx.try_recv().value, 1);
    EXPECT_EQ(rx.try_recv().value, 2);
    EXPECT_EQ(rx.try_recv().kind, Kind::Finished);
    EXPECT_EQ(rx.try_recv().kind, Kind::Finished);
    EXPECT_EQ(waiting.try_recv().kind, Kind::Finished);
    EXPECT_EQ(tx.subscribe().try_recv().kind, Kind::Finished);
    EXPECT_EQ(woken, 3);
}
