// One step of a busy wait: tells the processor that the thread spins, so that it spends less
// power and leaves more of the core to its other hardware thread, and leaves the loop sooner
// when the awaited write arrives.
#ifndef MSGPROXY_RUNTIME_CPU_RELAX_H_
#define MSGPROXY_RUNTIME_CPU_RELAX_H_

namespace msgproxy {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_CPU_RELAX_H_
