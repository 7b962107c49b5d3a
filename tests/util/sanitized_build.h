// TOVRA_TEST_SANITIZED is 1 in AddressSanitizer and ThreadSanitizer builds of
// gcc and clang, whose runtimes reserve address space that limits on it stop.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRA_TEST_SANITIZED 1
#endif
#endif
#ifndef TOVRA_TEST_SANITIZED
#define TOVRA_TEST_SANITIZED 0
#endif
