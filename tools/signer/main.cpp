// orvo-sign: writes a signed text file (signature line, line feed, payload) with a private key.
//   orvo-sign --key KEY.pem INPUT OUTPUT     sign INPUT into OUTPUT (may be the same file)
//   orvo-sign --key KEY.pem - -              sign standard input to standard output
//   orvo-sign --key KEY.pem --public-hex     print the verifier's key text of the key
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture_signer.h"

namespace {

// Returns the exit code for wrong usage, so main can return the call itself; --help prints the
// same text but ends with 0.
int Usage() {
    std::cerr << "usage: orvo-sign --key KEY.pem INPUT OUTPUT\n"
                 "       orvo-sign --key KEY.pem - -\n"
                 "       orvo-sign --key KEY.pem --public-hex\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyPath;
    bool publicHex = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --key without a value after it fails this test and ends in the unknown-option branch.
        // When the option is repeated, the last one counts.
        if (arg == "--key" && i + 1 < argc) {
            keyPath = argv[++i];
        } else if (arg == "--public-hex") {
            publicHex = true;
        } else if (arg == "-h" || arg == "--help") {
            Usage();
            // A lone "-" is no option but stands for a standard stream, so it goes on to the file
            // list.
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return Usage();
        } else {
            files.push_back(arg);
        }
    }
    // --public-hex takes no files; signing needs exactly two.
    if (keyPath.empty() || (publicHex ? !files.empty() : files.size() != 2)) return Usage();

    try {
        std::ifstream keyFile(keyPath, std::ios::binary);
        if (!keyFile) throw std::runtime_error("can't read " + keyPath);
        std::ostringstream pem;
        pem << keyFile.rdbuf();

        if (publicHex) {
            std::cout << orvo_test::PublicKeyHexOf(pem.str()) << "\n";
            return 0;
        }
        // One "-" is enough to come here, so a file can be signed to standard output, or standard
        // input into a file.
        if (files[0] == "-" || files[1] == "-") {
            std::string payload;
            if (files[0] == "-") {
                std::ostringstream in;
                in << std::cin.rdbuf();
                payload = in.str();
            } else {
                std::ifstream in(files[0], std::ios::binary);
                if (!in) throw std::runtime_error("can't open " + files[0]);
                std::ostringstream text;
                text << in.rdbuf();
                payload = text.str();
            }
            // The payload is read and signed in memory before the output is opened, so a failure
            // up to here leaves an existing output file as it was.
            const std::string signedText = orvo_test::SignText(payload, pem.str());
            if (files[1] == "-") {
                std::cout.write(signedText.data(), static_cast<std::streamsize>(signedText.size()));
                // Flushing brings out a write error while it can still change the exit code.
                std::cout.flush();
                if (!std::cout) throw std::runtime_error("write error");
            } else {
                std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
                out.write(signedText.data(), static_cast<std::streamsize>(signedText.size()));
                // Closing writes the buffered rest, so the check after it also notices a failure
                // such as a full disk.
                out.close();
                if (!out) throw std::runtime_error("can't write " + files[1]);
            }
            return 0;
        }
        orvo_test::SignFile(files[0], files[1], pem.str());
        return 0;
    } catch (const std::exception& e) {
        // Failures thrown while reading, signing or writing end with 1, apart from the 2 of wrong
        // usage.
        std::cerr << "orvo-sign: " << e.what() << "\n";
        return 1;
    }
}
