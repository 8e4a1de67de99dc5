// kelo_consumer_cpp ARCHIVE: a C++17 host built against an installed Kelo
// through kelo.hpp: lists the entries of ARCHIVE with their sizes, then
// prints the text of its entry readme.txt, read into memory; then builds an
// archive in memory from copies of its entries (all but docs/notes.txt) and
// one added, and prints its names.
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
    kelo::Writer writer = kelo::Writer::open_memory();
    for (const kelo::Entry& entry : archive) {
      if (entry.name() != "docs/notes.txt") writer.copy_entry(archive, entry);
    }
    writer.add_bytes("added.txt", std::string_view("added\n"));
    const std::vector<std::byte> bytes = writer.commit();
    const kelo::Archive written = kelo::Archive::open(bytes.data(), bytes.size());
    std::cout << "written:";
    for (const kelo::Entry& entry : written) std::cout << ' ' << entry.name();
    std::cout << '\n';
  } catch (const kelo::Error& error) {
    std::cerr << "kelo_consumer_cpp: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
