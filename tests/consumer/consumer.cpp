// kelo_consumer_cpp ARCHIVE: a C++17 host built against an installed Kelo
// through kelo.hpp: lists the entries of ARCHIVE with their sizes, then
// prints the text of its entry readme.txt, read into memory.
//
// Exit status: 0 listed, 1 a failure of the library (its text on standard
// error), 2 a usage error.
#include <cstdio>
#include <iostream>

#include "kelo.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelo_consumer_cpp ARCHIVE\n";
    return 2;
  }
  try {
    const kelo::Archive archive = kelo::Archive::open(argv[1]);
    std::cout << "kelo.hpp: " << archive.size() << " entries\n";
    for (const kelo::Entry& entry : archive) std::cout << entry.name() << ' ' << entry.size() << '\n';
    kelo::Archive reader = kelo::Archive::open(argv[1]);
    if (const auto readme = reader.find("readme.txt")) {
      std::cout << "readme.txt says: " << reader.read_string(*readme);
    }
  } catch (const kelo::Error& error) {
    std::cerr << "kelo_consumer_cpp: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
