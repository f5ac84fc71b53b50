#include "ptp4l/SlopeMedian.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace HorvaneTool::Ptp4l {
namespace {

using Fraction = SlopeMedian::Fraction;
using Index = std::uint32_t;

bool less(Fraction const& a, Fraction const& b) { return a.num * b.den < b.num * a.den; }
// less as a function object for the sorts and selections: inlined there
// wherever they are called, where a function pointer is inlined only as far
// as the compiler's budget goes.
constexpr auto kLess = [](Fraction const& a, Fraction const& b) { return less(a, b); };

// Counts of inserted positions, with the k-th smallest found in O(log n).
class Fenwick {
public:
    explicit Fenwick(std::size_t n) : tree_(n + 1, 0)
    {
        top_ = 1;
        while (top_ * 2 <= n)
            top_ *= 2;
    }
    void insert(std::size_t pos)
    {
        for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1))
            ++tree_[i];
    }
    // Inserted positions below `pos`.
    std::size_t below(std::size_t pos) const
    {
        std::size_t sum = 0;
        for (std::size_t i = pos; i > 0; i -= i & (~i + 1))
            sum += tree_[i];
        return sum;
    }
    // The k-th smallest inserted position (0-based; k below the count).
    std::size_t kth(std::size_t k) const
    {
        std::size_t pos = 0;
        for (std::size_t step = top_; step > 0; step /= 2)
            if (pos + step < tree_.size() && tree_[pos + step] <= k) {
                pos += step;
                k -= tree_[pos];
            }
        return pos;
    }

private:
    std::vector<Index> tree_;
    std::size_t top_ = 1;
};

// A fixed-seed generator (splitmix64): the draws decide the cost alone.
class Draws {
public:
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0 (the bias of a modulo of 2^64 is below
    // 2^-30 for the counts here).
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t state_ = 20261231;
};

// One fit's points and the orders its thresholds put them in.
class Selection {
public:
    Selection(std::vector<S64> const& x, std::vector<S64> const& y) : x_(x), y_(y), n_(x.size()) {}

    std::uint64_t pairs() const { return static_cast<std::uint64_t>(n_) * (n_ - 1) / 2; }

    Fraction slopeOf(Index a, Index b) const
    {
        if (a > b)
            std::swap(a, b);
        return {S128{y_[b]} - S128{y_[a]}, S128{x_[b]} - S128{x_[a]}};
    }

    // The points in the order of z under t, ties by index ascending (`ge`:
    // for i < j, i comes first exactly when s_ij >= t) and descending (`gt`:
    // first exactly when s_ij > t); `ties`: whether the two differ.
    struct Orders {
        std::vector<Index> ge, gt;
        bool ties = false;
    };
    Orders ordersAt(Fraction const& t) const
    {
        struct Key {
            S128 z;
            Index i;
        };
        std::vector<Key> keys(n_);
        for (std::size_t i = 0; i < n_; ++i)
            keys[i] = {S128{y_[i]} * t.den - t.num * S128{x_[i]}, static_cast<Index>(i)};
        std::sort(keys.begin(), keys.end(),
                  [](Key const& a, Key const& b) { return a.z < b.z || (a.z == b.z && a.i < b.i); });
        Orders o;
        o.ge.resize(n_);
        for (std::size_t i = 0; i < n_; ++i)
            o.ge[i] = keys[i].i;
        o.gt = o.ge;
        for (std::size_t i = 0; i < n_;) {
            std::size_t j = i + 1;
            while (j < n_ && keys[j].z == keys[i].z)
                ++j;
            if (j - i > 1) {
                std::reverse(o.gt.begin() + static_cast<std::ptrdiff_t>(i),
                             o.gt.begin() + static_cast<std::ptrdiff_t>(j));
                o.ties = true;
            }
            i = j;
        }
        return o;
    }
    // Every slope above the lower bound, none below the upper.
    std::vector<Index> unboundedBelow() const
    {
        std::vector<Index> order(n_);
        std::iota(order.begin(), order.end(), Index{0});
        return order;
    }
    std::vector<Index> unboundedAbove() const
    {
        std::vector<Index> order = unboundedBelow();
        std::reverse(order.begin(), order.end());
        return order;
    }

    // The pairs (u, v) with u before v in `a` and after it in `b`: their
    // number, and those of the given ranks (sorted; in the order of v in a,
    // then of u in b) appended to `out`.
    std::uint64_t inversions(std::vector<Index> const& a, std::vector<Index> const& b,
                             std::vector<std::uint64_t> const* ranks, std::vector<Fraction>* out) const
    {
        std::vector<Index> posB(n_);
        for (std::size_t i = 0; i < n_; ++i)
            posB[b[i]] = static_cast<Index>(i);
        Fenwick seen(n_);
        std::uint64_t count = 0;
        std::size_t next = 0;
        for (std::size_t k = 0; k < n_; ++k) {
            Index const v = a[k];
            std::size_t const before = seen.below(posB[v]);
            std::uint64_t const here = k - before; // seen, and after v in b
            if (ranks)
                for (; next < ranks->size() && (*ranks)[next] < count + here; ++next)
                    out->push_back(slopeOf(b[seen.kth(before + static_cast<std::size_t>((*ranks)[next] - count))], v));
            count += here;
            seen.insert(posB[v]);
        }
        return count;
    }

private:
    std::vector<S64> const& x_;
    std::vector<S64> const& y_;
    std::size_t n_;
};

// The slope of rank k, and the interval of slopes around it for the next
// fit (`margin` ranks either side where the slopes are known).
struct Found {
    Fraction value;
    std::optional<Fraction> lo, hi;
    std::optional<Fraction> before; // rank k - 1, where the listing holds it
};

// The search for the slope of rank k: an open interval (lo, hi) that holds
// it, narrowed by thresholds inside it until a threshold is rank k or few
// enough slopes lie inside to list them.
class RankSearch {
public:
    RankSearch(Selection const& sel, std::uint64_t k, std::uint64_t margin, std::uint64_t listLimit)
        : sel_(sel), k_(k), margin_(margin), listLimit_(listLimit), belowHi_(sel.pairs()),
          loOrder_(sel.unboundedBelow()), hiOrder_(sel.unboundedAbove()), byX_(sel.unboundedBelow())
    {
    }

    // The hints (the last fit's interval) tried first, then the interval
    // narrowed until rank k is found.
    Found find(std::optional<Fraction> const& hintLo, std::optional<Fraction> const& hintHi)
    {
        for (auto const& h : {hintLo, hintHi})
            if (h)
                if (auto const v = pivot(*h))
                    return {*v, hintLo, hintHi, std::nullopt};
        for (;;) {
            if (belowHi_ - atMostLo_ <= listLimit_)
                return listed();
            if (auto const v = narrowed())
                return {*v, lo_, hi_, std::nullopt};
        }
    }

private:
    // A threshold t inside the interval: rank k is t (returned), or below t
    // (t the new hi), or above (t the new lo). Nothing for a t outside.
    std::optional<Fraction> pivot(Fraction const& t)
    {
        if ((lo_ && !less(*lo_, t)) || (hi_ && !less(t, *hi_)))
            return std::nullopt;
        Selection::Orders o = sel_.ordersAt(t);
        std::uint64_t const below = sel_.inversions(byX_, o.ge, nullptr, nullptr);
        if (k_ < below) {
            hi_ = t;
            belowHi_ = below;
            hiOrder_ = std::move(o.ge);
            return std::nullopt;
        }
        std::uint64_t const atMost = o.ties ? sel_.inversions(byX_, o.gt, nullptr, nullptr) : below;
        if (k_ < atMost)
            return t;
        lo_ = t;
        atMostLo_ = atMost;
        loOrder_ = std::move(o.gt);
        return std::nullopt;
    }

    // Every slope inside the interval listed: rank k among them, rank k - 1
    // and the next fit's interval `margin` ranks either side.
    Found listed() const
    {
        std::uint64_t const inside = belowHi_ - atMostLo_;
        std::uint64_t const place = k_ - atMostLo_;
        std::vector<std::uint64_t> all(inside);
        std::iota(all.begin(), all.end(), std::uint64_t{0});
        std::vector<Fraction> slopes;
        slopes.reserve(inside);
        sel_.inversions(loOrder_, hiOrder_, &all, &slopes);
        auto const at = [&](std::uint64_t r) {
            std::nth_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(r), slopes.end(), kLess);
            return slopes[r];
        };
        Found found;
        found.value = at(place);
        if (place > 0)
            found.before =
                *std::max_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(place), kLess);
        found.lo = place >= margin_ ? std::optional(at(place - margin_)) : lo_;
        found.hi = place + margin_ < inside ? std::optional(at(place + margin_)) : hi_;
        return found;
    }

    // Two thresholds about the rank's place in a sample of the interval,
    // four standard deviations of that place apart either way, each tried as
    // a pivot; rank k where one of them is it. A sample that spans the whole
    // interval has the interval listed next.
    std::optional<Fraction> narrowed()
    {
        std::uint64_t const inside = belowHi_ - atMostLo_;
        std::uint64_t const place = k_ - atMostLo_;
        std::size_t const r = std::max<std::size_t>(64, static_cast<std::size_t>(margin_));
        std::vector<std::uint64_t> ranks(r);
        for (std::uint64_t& x : ranks)
            x = draws_.below(inside);
        std::sort(ranks.begin(), ranks.end());
        std::vector<Fraction> sample;
        sample.reserve(r);
        sel_.inversions(loOrder_, hiOrder_, &ranks, &sample);
        std::sort(sample.begin(), sample.end(), kLess);
        double const expected = static_cast<double>(place) / static_cast<double>(inside) * static_cast<double>(r);
        // Four standard deviations of the rank's place in the sample, and
        // `margin` ranks more, so that the next fit finds its rank inside.
        double const spread = 2 * std::sqrt(static_cast<double>(r)) +
                              static_cast<double>(margin_) / static_cast<double>(inside) * static_cast<double>(r);
        double const below = std::floor(expected - spread), above = std::ceil(expected + spread);
        if (below >= 0)
            if (auto const v = pivot(sample[static_cast<std::size_t>(below)]))
                return v;
        if (above < static_cast<double>(r))
            if (auto const v = pivot(sample[static_cast<std::size_t>(above)]))
                return v;
        if (below < 0 && above >= static_cast<double>(r)) // the sample spans the whole interval: list it
            listLimit_ = inside;
        return std::nullopt;
    }

    Selection const& sel_;
    std::uint64_t const k_;
    // Ranks either side of k whose slopes bound the next fit's interval.
    std::uint64_t const margin_;
    // An interval with at most this many slopes inside is listed.
    std::uint64_t listLimit_;
    // The open interval (lo, hi) holds rank k: `atMostLo_` slopes are <= lo,
    // `belowHi_` are < hi; `loOrder_` and `hiOrder_` the orders that tell them.
    std::optional<Fraction> lo_, hi_;
    std::uint64_t atMostLo_ = 0, belowHi_;
    std::vector<Index> loOrder_, hiOrder_;
    // The points in the order of x, against which a threshold's order is
    // counted.
    std::vector<Index> const byX_;
    Draws draws_;
};

Found select(Selection const& sel, std::uint64_t k, std::optional<Fraction> const& hintLo,
             std::optional<Fraction> const& hintHi, std::uint64_t margin, std::uint64_t listLimit)
{
    return RankSearch(sel, k, margin, listLimit).find(hintLo, hintHi);
}

double toDouble(Fraction const& f) { return static_cast<double>(f.num) / static_cast<double>(f.den); }

} // namespace

double SlopeMedian::of(std::vector<S64> const& x, std::vector<S64> const& y)
{
    Selection const sel(x, y);
    std::uint64_t const n = x.size();
    std::uint64_t const count = sel.pairs();
    std::uint64_t const listLimit = std::max<std::uint64_t>(64, kListLimit * n);
    Interval const hint = hint_.value_or(Interval{});
    Found const upper = select(sel, count / 2, hint.lo, hint.hi, n, listLimit);
    hint_ = Interval{upper.lo, upper.hi};
    double const up = toDouble(upper.value);
    if (count % 2)
        return up;
    Fraction const lower =
        upper.before ? *upper.before : select(sel, count / 2 - 1, upper.lo, upper.hi, n, listLimit).value;
    return (toDouble(lower) + up) / 2;
}

} // namespace HorvaneTool::Ptp4l
