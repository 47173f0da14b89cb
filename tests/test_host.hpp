// Owning handles for the tests: a unique_ptr freeing with the library's own function, the
// reference host, and a host for a job count (none at all for 0 jobs, so that the engine runs
// on the caller's thread).
#ifndef PLANO_TESTS_TEST_HOST_HPP
#define PLANO_TESTS_TEST_HOST_HPP

#include <cstdint>
#include <memory>

#include "plano_host/host.h"

namespace plano_test {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using HostPtr = Owned<PlanoHost, plano_host_free>;

struct JobsHost {
    HostPtr host;
    const ThreadHostInterface *table;
    explicit JobsHost(uint32_t jobs)
        : host(jobs ? plano_host_new(jobs) : nullptr), table(plano_host_interface(host.get()))
    {
    }
};

}  // namespace plano_test

#endif
