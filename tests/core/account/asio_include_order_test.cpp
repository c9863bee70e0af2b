// Asio takes the same allocation path in every file, whatever that file includes first.
//
// Asio chooses between std::aligned_alloc/std::free and operator new/delete for its
// recycled memory (coroutine frames among it) from a libstdc++ macro that exists only
// once a standard header has been included. A file that included Asio before any
// standard header took the other path; the linker then kept one file's inline allocate
// and another file's inline release, pairing operator new with free(). The build now
// fixes the choice for every file; this file includes Asio first on purpose to prove it.
#include <asio/awaitable.hpp>

#include <gtest/gtest.h>

namespace {

TEST(AsioAllocation, SamePathWhenAsioIsIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    SUCCEED();
#else
    FAIL() << "Asio chose operator new here but std::aligned_alloc in files that include a "
              "standard header first";
#endif
}

}  // namespace
