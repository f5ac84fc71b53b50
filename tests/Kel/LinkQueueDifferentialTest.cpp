// Long random sequences of every queue operation, run on Kel::LinkQueue and
// on the reference model side by side and compared after every step: the
// fields, the entries in list order (index, value, identity), the three
// iterators' positions and the number of live entries. Runs start at several
// places of the 32-bit index range, near its top among them, so that the
// index wrap, the full queue and the refused insert come up.
//
// Reproducible: the sequence follows from the master seed (override with the
// environment variable KEL_LINKQUEUE_SEED); a failure names the master seed,
// the run's seed and base index and the step.
#include <Kel/LinkQueue.h>

#include "KelTestSupport.h"
#include "LinkQueueModel.h"
#include "LinkQueueTestEntry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

namespace {

using Kel::U32;
using Kel::U64;
using Entry = KelTest::LinkQueueTestEntry;
using Queue = KelTest::LinkQueueTestQueue;
using Model = KelTest::LinkQueueModel;

// What the runs met, so the test can show it reached the corners it aims at.
struct Coverage {
    U64 fullAppends = 0;
    U64 refusedInserts = 0;
    U64 wrappedReseeks = 0;
    U64 reseeks = 0;
    U64 keptEntries = 0; // removed entries an iterator still held
};

class RandomRun {
public:
    RandomRun(U64 seed, U32 base, Coverage& coverage) : gen_(seed), base_(base), coverage_(coverage)
    {
        q_.headIndex_ = q_.nextIndex_ = base;
        m_.headIndex = m_.nextIndex = base;
    }

    // One random operation; returns a description of the first difference
    // it leaves, or an empty string. `what` tells what it did.
    std::string step(std::string& what)
    {
        std::ostringstream did;
        std::string bad;
        U64 const r = below(100);
        if (r < 25) {
            q_.nextIndex_ = q_.kelNextIndex();
            m_.nextIndex = m_.nextIndexRule();
            U32 const index = q_.nextIndex_;
            did << "append at " << index;
            bad = link(index, did, &coverage_.fullAppends);
        } else if (r < 35) {
            U64 const got = q_.memberDelFront();
            U64 const want = m_.delFront();
            did << "remove front -> " << got;
            if (got != want)
                bad = "removed value " + std::to_string(got) + " want " + std::to_string(want);
        } else if (r < 45) {
            U32 const index = pickIndex();
            U64 const got = q_.memberDel(index);
            U64 const want = m_.del(index);
            did << "remove index " << index << " -> " << got;
            if (got != want)
                bad = "removed value " + std::to_string(got) + " want " + std::to_string(want);
        } else if (r < 60) {
            U32 const index = pickIndex();
            did << "doMemberIs(" << index << ", entry)";
            bool const isAppend = index == q_.kelNextIndex();
            bad = link(index, did, isAppend ? &coverage_.fullAppends : &coverage_.refusedInserts);
        } else if (r < 67) {
            U32 const index = pickIndex();
            did << "doMemberIs(" << index << ", nullptr)";
            q_.doMemberIs(index, nullptr);
            m_.memberIs(index, nullptr);
        } else if (r < 69) {
            did << "clear";
            q_._memberDelAll();
            m_.delAll();
        } else if (r < 95) {
            unsigned const k = unsigned(below(3));
            its_.with(k, [&](auto& it, Model::Iterator& mit) {
                using It = std::remove_reference_t<decltype(it)>;
                did << "iterator " << k << ": ";
                if (r < 74 || (r < 88 && it.atEnd())) {
                    did << "begin";
                    it = It(q_);
                    mit = m_.begin();
                } else if (r < 88) {
                    did << "advance from " << it.key();
                    if (it.queueVersion_ != q_.version_) {
                        ++coverage_.reseeks;
                        if (q_.head_ && q_.head_->kel_index > q_.tail_->kel_index)
                            ++coverage_.wrappedReseeks;
                    }
                    it.advance();
                    m_.advance(mit);
                } else if (r < 93 && !it.atEnd()) {
                    U32 const index = it.key();
                    U64 const got = q_.memberDel(index);
                    U64 const want = m_.del(index);
                    did << "remove through the iterator, index " << index << " -> " << got;
                    if (got != want)
                        bad = "removed value " + std::to_string(got) + " want " + std::to_string(want);
                } else {
                    did << "drop";
                    it = It();
                    mit = {};
                }
            });
        } else {
            U32 const index = pickIndex();
            Entry* e = q_.member(index);
            Model::Ref const w = m_.lookup(index);
            did << "look up " << index;
            if ((e == nullptr) != (w == nullptr) || (e && e->serial != w->serial)) {
                bad = "look-up found " + (e ? "serial " + std::to_string(e->serial) : std::string("nothing")) +
                      ", want " + (w ? "serial " + std::to_string(w->serial) : std::string("nothing"));
            } else if (e && below(2)) {
                U64 const v = below(1000);
                did << ", value := " << v;
                e->value = w->value = v;
            }
        }
        what = did.str();
        if (bad.empty())
            bad = compare();
        return bad;
    }

    // Drops the iterators; afterwards nothing of this run may live.
    void finish()
    {
        for (unsigned k = 0; k < 3; ++k)
            its_.with(k, [](auto& it, Model::Iterator& mit) {
                it = std::remove_reference_t<decltype(it)>();
                mit = {};
            });
    }

private:
    U64 below(U64 n) { return gen_() % n; } // the same sequence on every standard library

    U32 pickIndex()
    {
        switch (below(8)) {
        case 0:
        case 1:
            if (!m_.list.empty())
                return m_.list[below(m_.list.size())]->index;
            return m_.nextIndex;
        case 2:
            return m_.nextIndex;
        case 3:
            return m_.headIndex - U32(below(2));
        case 4:
            return m_.list.empty() ? base_ : m_.list.back()->index + 1 + U32(below(3));
        default:
            return base_ + U32(below(64)) - 16;
        }
    }

    // Makes an entry and links it at `index` in both; a refusal must agree.
    std::string link(U32 index, std::ostringstream& did, U64* refusals)
    {
        U64 const value = below(1000);
        bool refused = false;
        std::string bad = KelTest::linkQueueLinkBoth(q_, m_, index, value, ++serial_, &refused);
        if (refused) {
            did << " refused";
            ++*refusals;
        }
        return bad;
    }

    std::string compare()
    {
        std::size_t kept = 0;
        std::string const bad = KelTest::linkQueueStateMismatch(q_, m_, its_, KelTest::liveObjects<Entry>(), &kept);
        coverage_.keptEntries += kept;
        return bad;
    }

    std::mt19937_64 gen_;
    U32 base_;
    Coverage& coverage_;
    U64 serial_ = 0;
    Queue q_;
    Model m_;
    KelTest::LinkQueueIterators its_;
};

class LinkQueueDifferentialTest : public KelTest::LeakCheck {};

TEST_F(LinkQueueDifferentialTest, RandomSequencesMatchTheModel)
{
    U64 master = 20261222;
    if (char const* s = std::getenv("KEL_LINKQUEUE_SEED"))
        master = std::strtoull(s, nullptr, 0);
    constexpr U32 kBases[] = {0u, 0xfffffff0u, 0xffffffc0u, 0x7ffffff8u};
    constexpr unsigned kRunsPerBase = 16;
    constexpr unsigned kSteps = 1500;
    Coverage coverage;
    for (U32 base : kBases) {
        for (unsigned run = 0; run < kRunsPerBase; ++run) {
            U64 const seed = master * 1000003u + base + run;
            std::deque<std::string> recent;
            std::string failure;
            unsigned failedAt = 0;
            {
                RandomRun r(seed, base, coverage);
                for (unsigned n = 0; n < kSteps && failure.empty(); ++n) {
                    std::string what;
                    failure = r.step(what);
                    recent.push_back(what);
                    if (recent.size() > 12)
                        recent.pop_front();
                    failedAt = n;
                }
                r.finish();
            }
            if (failure.empty() && KelTest::liveObjects<Entry>() != 0)
                failure = "entries outlive the run";
            if (!failure.empty()) {
                std::ostringstream log;
                for (auto const& w : recent)
                    log << "    " << w << "\n";
                FAIL() << "master seed " << master << ", run seed " << seed << ", base " << base << ", step "
                       << failedAt << ": " << failure << "\n  last operations:\n"
                       << log.str();
            }
        }
    }
    EXPECT_GT(coverage.fullAppends, 0u);
    EXPECT_GT(coverage.refusedInserts, 0u);
    EXPECT_GT(coverage.wrappedReseeks, 0u);
    EXPECT_GT(coverage.reseeks, 0u);
    EXPECT_GT(coverage.keptEntries, 0u);
    RecordProperty("fullAppends", std::to_string(coverage.fullAppends));
    RecordProperty("refusedInserts", std::to_string(coverage.refusedInserts));
    RecordProperty("wrappedReseeks", std::to_string(coverage.wrappedReseeks));
}

} // namespace
