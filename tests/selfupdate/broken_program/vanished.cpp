// The library the broken program needs; the program is served without it.
extern "C" const char* PmVanishedVersion() { return "0.14.0"; }
