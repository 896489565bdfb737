// Fixed build texts for the test and fuzz programs, which never print them: linking these instead
// of the recorded ones keeps a new commit from relinking every test program.
namespace utils {
extern const char* const BuildTime = "0000-00-00-UTC/00:00:00";
extern const char* const CommitID = "0000000000000000000000000000000000000000";
}  // namespace utils
