// The installer's browser edit done with SimpleIni, the peer of the installer's whole run in
// ini_bench: load the file, set both preferences to "1", save it in place.
#include <SimpleIni.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: simpleini_edit FILE\n");
        return 2;
    }
    CSimpleIniA ini;
    if (ini.LoadFile(argv[1]) < 0) return 1;
    ini.SetValue("User Prefs", "User JavaScript", "1");
    ini.SetValue("User Prefs", "Allow File XMLHttpRequest", "1");
    return ini.SaveFile(argv[1]) < 0 ? 1 : 0;
}
