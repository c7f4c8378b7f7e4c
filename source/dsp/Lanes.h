#pragma once
// The lanes every vector kernel is written over: one float, Float4 (four
// lanes, SSE2, which every x86-64 processor has) and Float8 (eight lanes,
// for the AVX2 forms of dsp/WideVectors.h). A kernel such as a polynomial,
// the Hermite read or the reverb's tank loop is one template over these
// types, so its width-specific forms cannot drift apart: they give the same
// bits lane for lane because they are the same operations.
//
// The vector types wrap the compilers' generic vectors rather than the
// intrinsics. A template instantiated for Float8 is compiled for the plain
// x86-64 target (a template cannot take its target from its arguments) and
// then inlined into a FERNWOOD_AVX2 function, where its generic operations
// become AVX2 instructions; an intrinsic, tied to its own target, could not be
// called from it. For the same reason every operation here takes and returns
// the wrapper structs, never a bare 32-byte vector: the two targets pass a bare
// one differently, which compilers rightly refuse between the two. Float8's
// vector is declared 16-byte aligned so that its instances, before they are
// inlined, keep the plain target's argument passing (GCC otherwise notes the
// change on every file that uses one).
//
// Every operation acts lane by lane as the scalar operation does, with one
// choice made for all widths: min() and max() return their second operand
// when either is NaN, as the vector instructions do.

#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

// Kernels and lane operations are always inlined: into the loops that use
// them, and for Float8 into the AVX2 function that gives them their target.
#define FERNWOOD_INLINE inline __attribute__((always_inline))

namespace fernwood::lanes
{

namespace raw
{
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32), aligned(16)));
typedef int32_t I8 __attribute__((vector_size(32), aligned(16)));
typedef uint32_t U8 __attribute__((vector_size(32), aligned(16)));
// For loads and stores at any float's address.
typedef float F4Unaligned __attribute__((vector_size(16), aligned(4), may_alias));
typedef float F8Unaligned __attribute__((vector_size(32), aligned(4), may_alias));

template <int N>
struct Types;
template <>
struct Types<4>
{
    using F = F4;
    using I = I4;
    using U = U4;
    using Unaligned = F4Unaligned;
};
template <>
struct Types<8>
{
    using F = F8;
    using I = I8;
    using U = U8;
    using Unaligned = F8Unaligned;
};
}  // namespace raw

template <int N>
struct Floats
{
    typename raw::Types<N>::F v;
};

template <int N>
struct Ints
{
    typename raw::Types<N>::I v;
};

// The result of a comparison: every bit of a lane set where it holds.
template <int N>
struct Mask
{
    typename raw::Types<N>::I v;
};

using Float4 = Floats<4>;
using Float8 = Floats<8>;

// What a lane type is made of: its width, its integer lanes and its mask.
template <class V>
struct Traits;
template <>
struct Traits<float>
{
    static constexpr int kWidth = 1;
    using Int = int32_t;
    using Condition = bool;
};
template <int N>
struct Traits<Floats<N>>
{
    static constexpr int kWidth = N;
    using Int = Ints<N>;
    using Condition = Mask<N>;
};

template <class V>
constexpr int kWidth = Traits<V>::kWidth;
template <class V>
using IntsOf = typename Traits<V>::Int;
template <class V>
using MaskOf = typename Traits<V>::Condition;

// ---- Arithmetic, with a float on either side taken for every lane

template <int N> FERNWOOD_INLINE Floats<N> operator+(Floats<N> a, Floats<N> b) { return { a.v + b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator-(Floats<N> a, Floats<N> b) { return { a.v - b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator*(Floats<N> a, Floats<N> b) { return { a.v * b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator/(Floats<N> a, Floats<N> b) { return { a.v / b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator+(Floats<N> a, float b) { return { a.v + b }; }
template <int N> FERNWOOD_INLINE Floats<N> operator-(Floats<N> a, float b) { return { a.v - b }; }
template <int N> FERNWOOD_INLINE Floats<N> operator*(Floats<N> a, float b) { return { a.v * b }; }
template <int N> FERNWOOD_INLINE Floats<N> operator/(Floats<N> a, float b) { return { a.v / b }; }
template <int N> FERNWOOD_INLINE Floats<N> operator+(float a, Floats<N> b) { return { a + b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator-(float a, Floats<N> b) { return { a - b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator*(float a, Floats<N> b) { return { a * b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator/(float a, Floats<N> b) { return { a / b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> operator-(Floats<N> a) { return { -a.v }; }

template <int N> FERNWOOD_INLINE Mask<N> operator>(Floats<N> a, Floats<N> b) { return { a.v > b.v }; }
template <int N> FERNWOOD_INLINE Mask<N> operator==(Floats<N> a, Floats<N> b) { return { a.v == b.v }; }
template <int N> FERNWOOD_INLINE Mask<N> operator<(Floats<N> a, float b) { return { a.v < b }; }
template <int N> FERNWOOD_INLINE Mask<N> operator>(Floats<N> a, float b) { return { a.v > b }; }
template <int N> FERNWOOD_INLINE Mask<N> operator>=(Floats<N> a, float b) { return { a.v >= b }; }

template <int N> FERNWOOD_INLINE Ints<N> operator+(Ints<N> a, int32_t b) { return { a.v + b }; }
template <int N> FERNWOOD_INLINE Ints<N> operator-(Ints<N> a, int32_t b) { return { a.v - b }; }
template <int N> FERNWOOD_INLINE Ints<N> operator&(Ints<N> a, int32_t b) { return { a.v & b }; }
template <int N> FERNWOOD_INLINE Ints<N> operator|(Ints<N> a, int32_t b) { return { a.v | b }; }
template <int N> FERNWOOD_INLINE Ints<N> operator>>(Ints<N> a, int b) { return { a.v >> b }; }
template <int N> FERNWOOD_INLINE Ints<N> operator|(Ints<N> a, Ints<N> b) { return { a.v | b.v }; }

// ---- Making lanes
//
// From values known only while running, lanes are made by shuffling a
// four-lane vector: GCC builds an eight-lane vector listed element by
// element in the plain target's halves, inside the loop, even where the AVX2
// function it ends up in would broadcast it once.

template <class V>
FERNWOOD_INLINE V splat(float x)
{
    if constexpr (kWidth<V> == 1)
    {
        return x;
    }
    else
    {
        const raw::F4 first { x };
        if constexpr (kWidth<V> == 4)
            return { __builtin_shufflevector(first, first, 0, 0, 0, 0) };
        else
            return { __builtin_shufflevector(first, first, 0, 0, 0, 0, 0, 0, 0, 0) };
    }
}

// 0, 1, 2, ... in the lanes.
template <class V>
FERNWOOD_INLINE V ramp()
{
    if constexpr (kWidth<V> == 1)
        return 0.0f;
    else if constexpr (kWidth<V> == 4)
        return { raw::F4 { 0.0f, 1.0f, 2.0f, 3.0f } };
    else
        return { raw::F8 { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f } };
}

// a, b, a, b, ... in the lanes.
template <class V>
FERNWOOD_INLINE V alternate(float a, float b)
{
    static_assert(kWidth<V> > 1);
    const raw::F4 pair { a, b };
    if constexpr (kWidth<V> == 4)
        return { __builtin_shufflevector(pair, pair, 0, 1, 0, 1) };
    else
        return { __builtin_shufflevector(pair, pair, 0, 1, 0, 1, 0, 1, 0, 1) };
}

template <class V>
FERNWOOD_INLINE V load(const float* from)
{
    if constexpr (kWidth<V> == 1)
        return *from;
    else
        return { *reinterpret_cast<const typename raw::Types<kWidth<V>>::Unaligned*>(from) };
}

FERNWOOD_INLINE void store(float* to, float x) { *to = x; }
template <int N>
FERNWOOD_INLINE void store(float* to, Floats<N> x)
{
    *reinterpret_cast<typename raw::Types<N>::Unaligned*>(to) = x.v;
}

// ---- Choosing, limiting and signs

FERNWOOD_INLINE float select(bool where, float a, float b) { return where ? a : b; }
FERNWOOD_INLINE int32_t select(bool where, int32_t a, int32_t b) { return where ? a : b; }
template <int N> FERNWOOD_INLINE Floats<N> select(Mask<N> where, Floats<N> a, Floats<N> b) { return { where.v ? a.v : b.v }; }
template <int N> FERNWOOD_INLINE Ints<N> select(Mask<N> where, Ints<N> a, Ints<N> b) { return { where.v ? a.v : b.v }; }

// x where the condition holds, +0 elsewhere.
FERNWOOD_INLINE float onlyWhere(bool where, float x) { return where ? x : 0.0f; }
template <int N>
FERNWOOD_INLINE Floats<N> onlyWhere(Mask<N> where, Floats<N> x)
{
    using F = typename raw::Types<N>::F;
    using I = typename raw::Types<N>::I;
    return { reinterpret_cast<F>(where.v & reinterpret_cast<I>(x.v)) };
}

FERNWOOD_INLINE float min(float a, float b) { return a < b ? a : b; }
FERNWOOD_INLINE float max(float a, float b) { return a > b ? a : b; }
template <int N> FERNWOOD_INLINE Floats<N> min(Floats<N> a, Floats<N> b) { return { a.v < b.v ? a.v : b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> max(Floats<N> a, Floats<N> b) { return { a.v > b.v ? a.v : b.v }; }
template <int N> FERNWOOD_INLINE Floats<N> min(Floats<N> a, float b) { return min(a, splat<Floats<N>>(b)); }
template <int N> FERNWOOD_INLINE Floats<N> max(Floats<N> a, float b) { return max(a, splat<Floats<N>>(b)); }

FERNWOOD_INLINE float magnitude(float x) { return std::fabs(x); }
template <int N>
FERNWOOD_INLINE Floats<N> magnitude(Floats<N> x)
{
    using F = typename raw::Types<N>::F;
    using I = typename raw::Types<N>::I;
    return { reinterpret_cast<F>(reinterpret_cast<I>(x.v) & 0x7FFFFFFF) };
}

// The magnitude of `size` with the sign of `sign`.
FERNWOOD_INLINE float copySign(float size, float sign) { return std::copysign(size, sign); }
template <int N>
FERNWOOD_INLINE Floats<N> copySign(Floats<N> size, Floats<N> sign)
{
    using F = typename raw::Types<N>::F;
    using I = typename raw::Types<N>::I;
    const I bits = (reinterpret_cast<I>(size.v) & 0x7FFFFFFF) | (reinterpret_cast<I>(sign.v) & INT32_MIN);
    return { reinterpret_cast<F>(bits) };
}
template <int N> FERNWOOD_INLINE Floats<N> copySign(float size, Floats<N> sign) { return copySign(splat<Floats<N>>(size), sign); }

FERNWOOD_INLINE bool allOf(bool x) { return x; }
FERNWOOD_INLINE bool anyOf(bool x) { return x; }
FERNWOOD_INLINE bool allOf(Mask<4> x) { return _mm_movemask_ps(reinterpret_cast<__m128>(x.v)) == 0xF; }
FERNWOOD_INLINE bool anyOf(Mask<4> x) { return _mm_movemask_ps(reinterpret_cast<__m128>(x.v)) != 0; }
// Through the two halves, with the four-lane instruction the plain target has.
FERNWOOD_INLINE bool allOf(Mask<8> x)
{
    return allOf(Mask<4> { __builtin_shufflevector(x.v, x.v, 0, 1, 2, 3) & __builtin_shufflevector(x.v, x.v, 4, 5, 6, 7) });
}
FERNWOOD_INLINE bool anyOf(Mask<8> x)
{
    return anyOf(Mask<4> { __builtin_shufflevector(x.v, x.v, 0, 1, 2, 3) | __builtin_shufflevector(x.v, x.v, 4, 5, 6, 7) });
}

// ---- Between floats and integers

// The float's bits, and back.
FERNWOOD_INLINE int32_t bitsOf(float x)
{
    int32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}
FERNWOOD_INLINE float fromBits(int32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
template <int N> FERNWOOD_INLINE Ints<N> bitsOf(Floats<N> x) { return { reinterpret_cast<typename raw::Types<N>::I>(x.v) }; }
template <int N> FERNWOOD_INLINE Floats<N> fromBits(Ints<N> bits) { return { reinterpret_cast<typename raw::Types<N>::F>(bits.v) }; }

// Toward zero, for values within the int32 range.
FERNWOOD_INLINE int32_t truncate(float x) { return static_cast<int32_t>(x); }
template <int N>
FERNWOOD_INLINE Ints<N> truncate(Floats<N> x)
{
    return { __builtin_convertvector(x.v, typename raw::Types<N>::I) };
}

// The lanes' bits ORed together.
FERNWOOD_INLINE uint32_t orOfLanes(int32_t x) { return static_cast<uint32_t>(x); }
template <int N>
FERNWOOD_INLINE uint32_t orOfLanes(Ints<N> x)
{
    uint32_t all = 0;
    for (int k = 0; k < N; ++k)
        all |= static_cast<uint32_t>(x.v[k]);
    return all;
}

FERNWOOD_INLINE float toFloat(int32_t x) { return static_cast<float>(x); }
template <int N>
FERNWOOD_INLINE Floats<N> toFloat(Ints<N> x)
{
    return { __builtin_convertvector(x.v, typename raw::Types<N>::F) };
}

// x shifted left as an unsigned number (so that a negative x is no fault).
FERNWOOD_INLINE int32_t shiftLeft(int32_t x, int bits) { return static_cast<int32_t>(static_cast<uint32_t>(x) << bits); }
template <int N>
FERNWOOD_INLINE Ints<N> shiftLeft(Ints<N> x, int bits)
{
    using U = typename raw::Types<N>::U;
    return { reinterpret_cast<typename raw::Types<N>::I>(reinterpret_cast<U>(x.v) << bits) };
}

// floor(x) for x within the int32 range, from the truncation: the same in
// every width, where the library's floor would be a call.
template <class V>
FERNWOOD_INLINE V roundDown(V x)
{
    const V truncated = toFloat(truncate(x));
    return truncated - onlyWhere(truncated > x, splat<V>(1.0f));
}

// ---- Rearranging lanes, every group of four alike

// Lane k of each four takes the lane of the same four named by the k-th of
// A, B, C, D.
template <int A, int B, int C, int D>
FERNWOOD_INLINE Float4 pickInFours(Float4 x)
{
    return { __builtin_shufflevector(x.v, x.v, A, B, C, D) };
}
template <int A, int B, int C, int D>
FERNWOOD_INLINE Float8 pickInFours(Float8 x)
{
    return { __builtin_shufflevector(x.v, x.v, A, B, C, D, A + 4, B + 4, C + 4, D + 4) };
}

// The lanes of each four whose flag is 1 with their sign flipped.
template <int A, int B, int C, int D, int N>
FERNWOOD_INLINE Floats<N> negateInFours(Floats<N> x)
{
    constexpr int32_t a = A ? INT32_MIN : 0, b = B ? INT32_MIN : 0, c = C ? INT32_MIN : 0, d = D ? INT32_MIN : 0;
    using I = typename raw::Types<N>::I;
    I signs;
    if constexpr (N == 4)
        signs = I { a, b, c, d };
    else
        signs = I { a, b, c, d, a, b, c, d };
    return { reinterpret_cast<typename raw::Types<N>::F>(reinterpret_cast<I>(x.v) ^ signs) };
}

// Eight values held as fours (two Float4 or one Float8): the first four
// becomes first + second, the second first - second.
FERNWOOD_INLINE void sumAndDifferenceOfFours(Float4 (&x)[2])
{
    const Float4 sum = x[0] + x[1];
    x[1] = x[0] - x[1];
    x[0] = sum;
}
FERNWOOD_INLINE void sumAndDifferenceOfFours(Float8 (&x)[1])
{
    const raw::F8 first = __builtin_shufflevector(x[0].v, x[0].v, 0, 1, 2, 3, 0, 1, 2, 3);
    const raw::F8 second = __builtin_shufflevector(x[0].v, x[0].v, 4, 5, 6, 7, 4, 5, 6, 7);
    // first + (-second) in the upper four: the same number as the difference.
    const raw::I8 upperSigns { 0, 0, 0, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN };
    x[0] = { first + reinterpret_cast<raw::F8>(reinterpret_cast<raw::I8>(second) ^ upperSigns) };
}

}  // namespace fernwood::lanes
