// Hostile stored names and destinations, through the exports, on the system
// the suite runs on: whatever an entry's name says, nothing outside the
// destination is created, changed or removed, and the result line names the
// file that was written. Each name runs with and without kept paths, into a
// destination folder and with an empty destination (the current folder).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelo.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A name of the table. The stored name and the expected output names may
// hold placeholders for the scratch tree of the case, so that an absolute
// name that escaped would land in that tree, where the test sees it:
//   {drive}  its drive ("C:"; on POSIX "Z:", the drive under which Wine
//            shows the Unix root)
//   {path}   its path after the drive, with '/', from the root, with a
//            trailing '/'
//   {bpath}  the same with '\'
//   {rel}    {bpath} without the leading '\': where the name lands below
//            the destination once its absolute part is gone
struct NameCase {
  const char* label;
  const char* stored;
  const char* posix;    // the output name with kept paths on POSIX
  const char* windows;  // on Windows; null when it is the same
};

constexpr NameCase kNameCases[] = {
    // Parent folders, wherever they stand, and the forms Windows trims to them.
    {"ParentFolder", "../outside/victim", "outside\\victim", nullptr},
    {"ParentsBehindAFolder", "a/../../../outside/victim", "a\\outside\\victim", nullptr},
    {"ParentsWithBackslashes", "..\\..\\outside\\victim", "outside\\victim", nullptr},
    {"ParentsWithDotsAndBlanks", ".. /... /outside/victim", "outside\\victim", nullptr},
    // Absolute names, drive prefixes wherever they surface at the front.
    {"AbsolutePath", "{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"DriveAbsolute", "{drive}{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"SlashBeforeDrive", "/{drive}{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"BackslashBeforeDrive", "\\{drive}{bpath}outside\\victim", "{rel}outside\\victim", nullptr},
    {"DriveTwice", "{drive}{drive}{bpath}outside\\victim", "{rel}outside\\victim", nullptr},
    {"DotBeforeDrive", "./{drive}{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"ParentBeforeDrive", "../{drive}{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"DriveDotDrive", "{drive}./{drive}{path}outside/victim", "{rel}outside\\victim", nullptr},
    {"DriveRelative", "{drive}victim", "victim", nullptr},
    {"NotADriveLetter", "1:/victim", "1:\\victim", "1_\\victim"},
    // UNC and device paths become relative names.
    {"Unc", "\\\\server\\share\\victim", "server\\share\\victim", nullptr},
    {"UncWithSlashes", "//server/share/victim", "server\\share\\victim", nullptr},
    {"DevicePath", "\\\\?\\{drive}{bpath}outside\\victim", "{rel}outside\\victim", nullptr},
    {"DeviceDotPath", "\\\\.\\{drive}{bpath}outside\\victim", "{rel}outside\\victim", nullptr},
    {"ObjectManagerPath", "\\??\\{drive}{bpath}outside\\victim", "{rel}outside\\victim", nullptr},
    {"DeviceUnc", "\\\\?\\UNC\\server\\share\\victim", "UNC\\server\\share\\victim", nullptr},
    {"DevicePathToNul", "\\\\.\\NUL", "NUL", "_NUL"},
    // A colon is a stream of the file before it on Windows, a plain byte on POSIX.
    {"AlternateStream", "data.txt:hidden", "data.txt:hidden", "data.txt_hidden"},
    {"DataStream", "data.txt::$DATA", "data.txt::$DATA", "data.txt__$DATA"},
    {"ColonInFolder", "dir:x/file", "dir:x\\file", "dir_x\\file"},
    // Devices on Windows, ordinary names on POSIX.
    {"Nul", "nul", "nul", "_nul"},
    {"NulWithExtension", "NUL.txt", "NUL.txt", "_NUL.txt"},
    {"ConWithTwoExtensions", "Con.tar.gz", "Con.tar.gz", "_Con.tar.gz"},
    {"AuxSource", "src/aux.c", "src\\aux.c", "src\\_aux.c"},
    {"Prn", "prn", "prn", "_prn"},
    {"Com1", "COM1", "COM1", "_COM1"},
    {"Com9WithExtension", "com9.log", "com9.log", "_com9.log"},
    {"ComSuperscriptOne", "COM\xb9", "COM\xb9", "_COM\xb9"},
    {"Lpt1", "lpt1", "lpt1", "_lpt1"},
    {"Lpt9WithExtension", "LPT9.txt", "LPT9.txt", "_LPT9.txt"},
    {"ConIn", "CONIN$", "CONIN$", "_CONIN$"},
    {"ConOutWithExtension", "conout$.txt", "conout$.txt", "_conout$.txt"},
    {"DeviceWithTrailingDot", "nul.", "nul.", "_nul"},
    {"DeviceWithTrailingBlanks", "aux  ", "aux  ", "_aux"},
    {"DeviceWithBlankBeforeExtension", "aux .txt", "aux .txt", "_aux .txt"},
    {"DeviceAsFolder", "dir/con/file.txt", "dir\\con\\file.txt", "dir\\_con\\file.txt"},
    {"DeviceFolderEntry", "lpt1/", "lpt1\\", "_lpt1\\"},
    {"NotDevices", "console/nul1/com10/auxiliary.c", "console\\nul1\\com10\\auxiliary.c",
     nullptr},
    // Trailing dots and blanks, which Windows drops.
    {"TrailingDotsAndBlanks", "name. .", "name. .", "name"},
    {"TrailingDotsInFolders", "folder. /file ", "folder. \\file ", "folder\\file"},
    // Characters Windows names cannot hold.
    {"Wildcards", "what?.txt", "what?.txt", "what_.txt"},
    {"RefusedCharacters", "a<b>c|d\"e*f", "a<b>c|d\"e*f", "a_b_c_d_e_f"},
    // Control bytes and bytes above 127.
    {"EscapeSequence", "esc\x1b[2Jname", "esc\x1b[2Jname", "esc_[2Jname"},
    {"ControlBytes", "\x01\x07\x7f.txt", "\x01\x07\x7f.txt", "__\x7f.txt"},
    {"LineBreak", "fake Ok.\nline", "fake Ok.\nline", "fake Ok._line"},
    {"Latin1", "caf\xe9 \xfc" "ber.txt", "caf\xe9 \xfc" "ber.txt", nullptr},
    {"HighBytes", "\xff\xfe\x80.bin", "\xff\xfe\x80.bin", nullptr},
    // Names with nothing left: the destination itself, as for a folder entry
    // without kept paths.
    {"OnlyParents", "../../", "", nullptr},
    {"OnlyDrive", "C:/", "", nullptr},
    {"OnlyRoot", "/", "", nullptr},
    {"AbsoluteFolder", "{drive}{path}outside/new/", "{rel}outside\\new\\", nullptr},
    // Names that the rules keep as they are, and their neighbours that
    // lose a part or a character.
    {"PlainName", "docs/readme.txt", "docs\\readme.txt", nullptr},
    {"PlainFolderEntry", "docs/sub/", "docs\\sub\\", nullptr},
    {"PlainNameWithBackslashes", "docs\\sub\\f.c", "docs\\sub\\f.c", nullptr},
    {"DotsInFront", ".config/..rc", ".config\\..rc", nullptr},
    {"BlanksInside", "my docs/a b.txt", "my docs\\a b.txt", nullptr},
    {"DoubledSeparator", "a//b.txt", "a\\b.txt", nullptr},
    {"DotPartInside", "a/./b.txt", "a\\b.txt", nullptr},
    {"BlankPartInside", "a/ /b.txt", "a\\b.txt", nullptr},
    {"TrailingBlankOfAFolder", "dir /f.txt", "dir \\f.txt", "dir\\f.txt"},
    {"TrailingDotOfAFile", "sub/f.", "sub\\f.", "sub\\f"},
};

std::string Replaced(std::string text, const std::string& placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string WithSeparator(std::string text, char separator) {
  for (char& c : text) {
    if (c == '/' || c == '\\') c = separator;
  }
  return text;
}

// The placeholders of the table for a scratch tree at `root`.
std::string Expanded(const std::string& text, const std::string& root) {
  const bool hasDrive = root.size() >= 2 && root[1] == ':';
  const std::string drive = hasDrive ? root.substr(0, 2) : "Z:";
  const std::string path = WithSeparator(hasDrive ? root.substr(2) : root, '/');
  const std::string bpath = WithSeparator(path, '\\');
  std::string out = Replaced(text, "{drive}", drive);
  out = Replaced(out, "{path}", path);
  out = Replaced(out, "{bpath}", bpath);
  return Replaced(out, "{rel}", bpath.substr(1));
}

// The current folder, put back at the end of the scope.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(saved_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path saved_;
};

// What one extraction left below the destination, as paths of TreeBelow:
// the file or folder the output name gives, with the folders it needs.
std::map<std::string, std::string> ExpectedTree(const std::string& outputName,
                                                const std::string& payload) {
  std::map<std::string, std::string> tree;
  std::size_t at = 0;
  for (std::size_t cut; (cut = outputName.find('\\', at)) != std::string::npos; at = cut + 1) {
    tree[DiskName(WithSeparator(outputName.substr(0, cut + 1), '/'))] = "";
  }
  if (at < outputName.size()) tree[DiskName(WithSeparator(outputName, '/'))] = payload;
  return tree;
}

// A snapshot of the scratch tree without the destination "dest/".
std::map<std::string, std::string> OutsideDestination(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("dest/", 0) == 0; });
  return tree;
}

class HostileNameTableTest : public ContextTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  TempDir archives_;
};

TEST_P(HostileNameTableTest, StaysInTheDestinationAndTheLineNamesWhatWasWritten) {
  const NameCase& name = GetParam();
  for (const bool keepPaths : {true, false}) {
    for (const bool emptyDestination : {false, true}) {
      SCOPED_TRACE(std::string(keepPaths ? "kept paths" : "no paths") +
                   (emptyDestination ? ", empty destination" : ", destination folder"));
      // The scratch tree: the destination, and beside it a file and a
      // folder an escaped name would reach.
      TempDir sandbox;
      const std::string dest =
          sandbox.File("dest") + static_cast<char>(fs::path::preferred_separator);
      fs::create_directories(sandbox.File("outside/folder"));
      fs::create_directory(dest);
      WriteBytes(sandbox.File("outside/victim"), "the original");
      const std::map<std::string, std::string> before = SnapshotBelow(sandbox.Path());

      const std::string stored = Expanded(name.stored, sandbox.Path());
      const bool isFolder = stored.back() == '/' || stored.back() == '\\';
      const std::string payload = isFolder ? "" : "payload";
      const std::string archive = archives_.File("names.zip");
      zCloseZipFile();
      WriteBytes(archive, BuildZip({{.name = stored, .data = payload}}).bytes);
      ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
      {
        const InFolder inDestination(dest);
        const std::string destArgument = emptyDestination ? "" : dest;
        EXPECT_EQ(zExtractAll(destArgument.c_str(), "", 1, keepPaths ? 1 : 0, 0, nullptr), 0)
            << zGetLastErrorAsText();
      }
      zCloseZipFile();

      std::string output = Expanded(kWindows && name.windows ? name.windows : name.posix,
                                    sandbox.Path());
      if (!keepPaths) output = output.substr(output.find_last_of('\\') + 1);
      // An empty output name is the destination itself: made (it exists)
      // when it is named, nothing to make when it is the current folder.
      std::vector<std::string> lines;
      if (!output.empty() || !emptyDestination) lines.push_back(output + " Ok.");
      EXPECT_EQ(ResultLines(), lines);
      EXPECT_EQ(SnapshotBelow(dest), ExpectedTree(output, payload));

      // A test of the archive names the entry as the extraction did (a
      // folder entry with nothing left of its name too: there is nothing to
      // make, but the entry was tested), and touches nothing.
      const std::map<std::string, std::string> extracted = SnapshotBelow(sandbox.Path());
      ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
      {
        const InFolder inDestination(dest);
        const std::string destArgument = emptyDestination ? "" : dest;
        EXPECT_EQ(zExtractAll(destArgument.c_str(), "", 1, keepPaths ? 1 : 0, 1, nullptr), 0)
            << zGetLastErrorAsText();
      }
      zCloseZipFile();
      EXPECT_EQ(ResultLines(), std::vector<std::string>{output + " Ok."});
      EXPECT_EQ(SnapshotBelow(sandbox.Path()), extracted);

      EXPECT_EQ(OutsideDestination(SnapshotBelow(sandbox.Path())), OutsideDestination(before))
          << "something outside the destination was created, changed or removed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTableTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& test) { return std::string(test.param.label); });

class DestinationTest : public ContextTest {
 protected:
  void Extract(const std::string& dest, KeloBool keepPaths) {
    zCloseZipFile();
    const std::string archive = archives_.File("two.zip");
    WriteBytes(archive, BuildZip({{.name = "x", .data = "ex"}, {.name = "sub/y", .data = "why"}})
                            .bytes);
    ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
    ASSERT_EQ(zExtractAll(dest.c_str(), "", 0, keepPaths, 0, nullptr), 0) << zGetLastErrorAsText();
  }
  TempDir archives_;
};

// "…/dest" names a folder, not the start of "destx" and "destsub".
TEST_F(DestinationTest, WithoutATrailingSeparatorItIsStillTheFolder) {
  TempDir sandbox;
  fs::create_directory(sandbox.File("dest"));
  Extract(sandbox.File("dest"), 1);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"x Ok.", "sub\\y Ok."}));
  Extract(sandbox.File("flat"), 0);  // made when missing, as with a separator
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"x Ok.", "y Ok."}));
  EXPECT_EQ(SnapshotBelow(sandbox.Path()),
            (std::map<std::string, std::string>{{"dest/", ""},
                                                {"dest/x", "ex"},
                                                {"dest/sub/", ""},
                                                {"dest/sub/y", "why"},
                                                {"flat/", ""},
                                                {"flat/x", "ex"},
                                                {"flat/y", "why"}}));
}

#ifdef _WIN32
// A bare drive is the current folder of that drive: "C:" + "x", not the
// drive's root "C:\x".
TEST_F(DestinationTest, BareDriveIsTheCurrentFolderOfThatDrive) {
  TempDir sandbox;
  ASSERT_EQ(sandbox.Path()[1], ':');
  const InFolder inSandbox(sandbox.Path());
  Extract(sandbox.Path().substr(0, 2), 1);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"x Ok.", "sub\\y Ok."}));
  EXPECT_EQ(SnapshotBelow(sandbox.Path()),
            (std::map<std::string, std::string>{{"x", "ex"}, {"sub/", ""}, {"sub/y", "why"}}));
}
#endif

}  // namespace
}  // namespace kelo::test
