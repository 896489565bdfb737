/*
 * Pins the lookup request's JSON body byte for byte, including key order and the closing line
 * feed.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

namespace {

TEST(CachedLookup, BodyBytes) {
  // Empty settings stay in the body as empty strings; no key is dropped.
  EXPECT_EQ(cache::CachedLookupBody("ak", "", "d41d8cd98f00b204e9800998ecf8427e", "", "", "s", "1700000000"),
            R"({"akey":"ak","lib":"","md5":"d41d8cd98f00b204e9800998ecf8427e","shellType":"","shellVersion":"",)"
            R"("sign":"s","timestamp":"1700000000"})"
            "\n");
  EXPECT_EQ(cache::CachedLookupBody("a\"k", "a.so&<b>.so", "m", "x\ty", "\xff", "s", "1"),
            "{\"akey\":\"a\\\"k\",\"lib\":\"a.so\\u0026\\u003cb\\u003e.so\",\"md5\":\"m\",\"shellType\":\"x\\ty\","
            "\"shellVersion\":\"\\ufffd\",\"sign\":\"s\",\"timestamp\":\"1\"}\n");
}

}  // namespace
