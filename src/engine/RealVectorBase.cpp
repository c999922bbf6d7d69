/*
 * CRTP base for vectors of float or double, held in page-aligned zeroed storage (mData, mLength).
 * Methods that change the vector return Self& for chaining; factories, copies and sub-vectors
 * return shared_ptr<Self>. Archiving stores the raw element bytes under kDataKey. Equality checks
 * the class, then a hash of those bytes, then the bytes themselves, so 0.0 and -0.0 differ.
 */
#include "RealVectorBase.h"

#include "LinearInterpolation.h"
#include "SDDoubleFloatVector.h"
#include "SDFloatVector.h"
#include "WindowGenerator.h"
#include "utility/VEHash64.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace koru {

using platform::makePageAlignedZeros;

namespace {

// An empty allocation may come back null without being an error; only a failed non-empty one
// throws.
template <typename T> platform::PageAlignedArray<T> zeros(std::uint64_t n) {
    auto storage = makePageAlignedZeros<T>(n);
    if (n > 0 && !storage)
        throw std::bad_alloc();
    return storage;
}

} // namespace

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::vectorWithLength(std::uint64_t n) {
    return std::make_shared<Self>(n);
}

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::vectorWithData(const T* data, std::uint64_t n) {
    return std::make_shared<Self>(data, n);
}

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::vectorWithWindow(std::uint32_t type, std::uint64_t n,
                                                                bool half) {
    auto vector = std::make_shared<Self>(n);
    vector->becomeWindow(type, half);
    return vector;
}

// data is read only when n > 0, so an empty vector may be built from a null pointer.
template <typename T, typename Self>
RealVectorBase<T, Self>::RealVectorBase(const T* data, std::uint64_t n) {
    allocate(n);
    if (n > 0)
        std::memcpy(mData.get(), data, n * sizeof(T));
}

template <typename T, typename Self> void RealVectorBase<T, Self>::allocate(std::uint64_t n) {
    // The old buffer is released and the length zeroed first: if zeros throws, the vector is left
    // empty rather than holding a length without storage.
    mData.reset();
    mLength = 0;
    mData = zeros<T>(n);
    mLength = n;
}

template <typename T, typename Self>
void RealVectorBase<T, Self>::initWithCoder(platform::KeyedUnarchiver& coder) {
    const QByteArray bytes = coder.decodeData(kDataKey);
    // Trailing bytes that do not make a whole element are dropped: 10 bytes of floats give 2
    // elements.
    const std::uint64_t n = std::uint64_t(bytes.size()) / sizeof(T);
    allocate(n);
    if (n > 0)
        std::memcpy(mData.get(), bytes.constData(), n * sizeof(T));
}

template <typename T, typename Self>
void RealVectorBase<T, Self>::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // An empty vector writes no entry under kDataKey.
    if (mLength == 0)
        return;
    coder.encodeData(
        kDataKey, QByteArray(reinterpret_cast<const char*>(mData.get()), qsizetype(byteLength())));
}

template <typename T, typename Self> std::shared_ptr<Self> RealVectorBase<T, Self>::copy() const {
    return std::make_shared<Self>(mData.get(), mLength);
}

template <typename T, typename Self> std::uint64_t RealVectorBase<T, Self>::hash() const {
    return VEHash64(mData.get(), byteLength());
}

template <typename T, typename Self>
bool RealVectorBase<T, Self>::acceptsClassOf(const platform::Archivable& other) const {
    // Accepts Self or any class derived from it.
    return dynamic_cast<const Self*>(&other) != nullptr;
}

template <typename T, typename Self>
bool RealVectorBase<T, Self>::isEqual(const platform::Archivable& other) const {
    if (!acceptsClassOf(other))
        return false;
    const auto& vector = static_cast<const Self&>(other);
    // A matching hash only says "probably": the elements decide.
    return vector.hash() == hash() && vector.length() == mLength &&
           (mLength == 0 || std::memcmp(vector.data(), mData.get(), byteLength()) == 0);
}

template <typename T, typename Self> QString RealVectorBase<T, Self>::debugDescription() const {
    std::string text;
    for (std::uint64_t i = 0; i < mLength; ++i)
        fmt::format_to(std::back_inserter(text), "{}\t{:g}\n", i, mData[i]);
    return QString::fromStdString(text);
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::clear() {
    return fill(T(0));
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::fill(T value) {
    std::fill(mData.get(), mData.get() + mLength, value);
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::scalarMul(T value) {
    T* x = mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] *= value;
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::scalarDiv(T value) {
    T* x = mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] /= value;
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::vmul(const RealVectorBase& other) {
    // Runs over this vector's length and reads other at the same indices, so other must be at
    // least as long; vdiv works the same way.
    T* x = mData.get();
    const T* y = other.mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] *= y[i];
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::vdiv(const RealVectorBase& other) {
    T* x = mData.get();
    const T* y = other.mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] /= y[i];
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::vadd(const RealVectorBase& other) {
    T* x = mData.get();
    const T* y = other.mData.get();
    // Only the common prefix is touched; elements beyond the shorter vector stay as they are, and
    // the same holds in vsub.
    const std::uint64_t n = std::min(mLength, other.mLength);
    for (std::uint64_t i = 0; i < n; ++i)
        x[i] += y[i];
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::vsub(const RealVectorBase& other) {
    T* x = mData.get();
    const T* y = other.mData.get();
    const std::uint64_t n = std::min(mLength, other.mLength);
    for (std::uint64_t i = 0; i < n; ++i)
        x[i] -= y[i];
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::square() {
    T* x = mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] *= x[i];
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::sqrt() {
    T* x = mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] = std::sqrt(x[i]);
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::normalize() {
    // Divides by the largest magnitude so that the peak becomes ±1: {2, -4} becomes {0.5, -1}. An
    // empty or all-zero vector is left unchanged, which avoids dividing by zero.
    const T largest = maxMag();
    if (largest == T(0))
        return self();
    return scalarDiv(largest);
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::convertToDecibels(int kind) {
    // Kind 0 gives 10·log10 (power); any other kind gives 20·log10 (amplitude). A zero becomes
    // -inf and a negative value becomes NaN.
    const T factor = kind == 0 ? T(10) : T(20);
    T* x = mData.get();
    for (std::uint64_t i = 0; i < mLength; ++i)
        x[i] = factor * std::log10(x[i]);
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::reverse() {
    std::reverse(mData.get(), mData.get() + mLength);
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::half() {
    // Only the length shrinks; the storage keeps its size, and an odd length rounds down (5
    // becomes 2).
    mLength /= 2;
    return self();
}

template <typename T, typename Self> Self& RealVectorBase<T, Self>::shift(std::int64_t n) {
    if (mLength == 0 || n == 0)
        return self();
    const auto length = std::int64_t(mLength);
    // The shift is reduced to a right rotation within [0, length): for length 4, n = -1 gives 3,
    // which is a left shift by one. Making the element at length - right the new first one rotates
    // right, so {a,b,c,d} shifted by 1 gives {d,a,b,c}.
    const std::int64_t right = ((n % length) + length) % length;
    T* x = mData.get();
    std::rotate(x, x + (length - right), x + length);
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::appendVector(const RealVectorBase& other) {
    const std::uint64_t total = mLength + other.mLength;
    // A new buffer is built, and the old one is freed when joined is moved into mData.
    auto joined = zeros<T>(total);
    std::copy(mData.get(), mData.get() + mLength, joined.get());
    std::copy(other.mData.get(), other.mData.get() + other.mLength, joined.get() + mLength);
    mData = std::move(joined);
    mLength = total;
    return self();
}

template <typename T, typename Self>
Self& RealVectorBase<T, Self>::becomeWindow(std::uint32_t type, bool half) {
    platform::generateWindow(type, mData.get(), mLength, half);
    return self();
}

template <typename T, typename Self> T RealVectorBase<T, Self>::maxMag(std::uint64_t* index) const {
    // Starting at 0 with a strict comparison means ties keep the first index ({3, -3} gives 3 at
    // 0). An empty or all-zero vector reports 0 at index 0, and a NaN never wins.
    T largest = T(0);
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < mLength; ++i) {
        const T magnitude = std::fabs(mData[i]);
        if (magnitude > largest) {
            largest = magnitude;
            at = i;
        }
    }
    if (index)
        *index = at;
    return largest;
}

template <typename T, typename Self> T RealVectorBase<T, Self>::rms() const {
    if (mLength == 0)
        return T(0);
    // The sum is kept in double even for float vectors, which limits rounding over long vectors.
    double sum = 0.0;
    for (std::uint64_t i = 0; i < mLength; ++i)
        sum += double(mData[i]) * double(mData[i]);
    return T(std::sqrt(sum / double(mLength)));
}

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::subvectorOfRange(std::uint64_t location,
                                                                std::uint64_t count) const {
    // Written as count > mLength - location so that location + count cannot overflow; location ==
    // mLength with count 0 yields an empty vector.
    if (location > mLength || count > mLength - location)
        throw std::out_of_range("subvector range lies outside the vector");
    return std::make_shared<Self>(mData.get() + location, count);
}

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::vectorAdjustedToLength(std::uint64_t n) const {
    // An equal length returns a copy rather than resampling.
    if (n == mLength)
        return copy();
    auto adjusted = std::make_shared<Self>(n);
    // If either length is zero there is nothing to resample, so the zeroed vector of length n is
    // returned.
    if (mLength == 0 || n == 0)
        return adjusted;
    // Scratch space of the source length for resampleOntoIntegers.
    auto positions = zeros<T>(mLength);
    platform::resampleOntoIntegers(mData.get(), mLength, T(n), adjusted->mutableData(), n,
                                   positions.get());
    return adjusted;
}

template <typename T, typename Self>
std::shared_ptr<Self> RealVectorBase<T, Self>::selfOrCopy() const {
    // When this object is owned by a shared_ptr, that same object is returned, with its constness
    // cast away and not copied. Otherwise the caller gets a fresh copy.
    if (auto held = this->weak_from_this().lock())
        return std::const_pointer_cast<Self>(held);
    return copy();
}

// The member definitions live only in this file, so these two instantiations are the only ones
// available to link against.
template class RealVectorBase<float, SDFloatVector>;
template class RealVectorBase<double, SDDoubleFloatVector>;

} // namespace koru
