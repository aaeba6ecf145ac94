/*
 * Prints what two installer runs on one unit report, for reading by eye.
 */
#include <gtest/gtest.h>
#include "sandbox.h"
TEST(x, y) { head_unit u; auto r = run_installer(u); std::cout << r.status << "\n" << r.out << r.err; for (auto& m : messages(r.out)) std::cout << m << "\n"; 
 std::cout << read_text(u.jci()/"bds/BdsConfiguration.xml") << read_text(u.jci()/"sm/sm.conf");
 // Same unit, so this run starts from the first one's files.
 r = run_installer(u); std::cout << r.status << "\n" << r.out << r.err; }
