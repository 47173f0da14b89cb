// What the processor offers beyond the x86-64 baseline the libraries are built for, asked
// once each: code compiled for a wider instruction set runs only where these say it may.
#ifndef PELLUX_DETAIL_CPU_HPP
#define PELLUX_DETAIL_CPU_HPP

namespace plx::cpu {

#if defined(__x86_64__) || defined(__i386__)
inline bool avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
// AVX2 with fused multiply-add, which every AVX2 processor has in practice but is its own flag.
inline bool avx2_fma()
{
    static const bool has = avx2() && __builtin_cpu_supports("fma");
    return has;
}
// The half-float conversions, with the AVX they are encoded in.
inline bool f16c()
{
    static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return has;
}
inline bool popcnt()
{
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
}
#else
inline bool avx2() { return false; }
inline bool avx2_fma() { return false; }
inline bool f16c() { return false; }
inline bool popcnt() { return false; }
#endif

}  // namespace plx::cpu

#endif
