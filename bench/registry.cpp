// A registry value read on a hive of 1,000 values, beside reading the same value from a memory
// map of the hive file (its place found once, as any cache finds it; each read converts the
// value's UTF-16 units into the caller's buffer): the floor of a read from a cached hive. Also
// the bare read of the whole hive file, which is what an uncached read would cost. Lower ratios
// are better; the last line is RegQueryValueEx over the mapped read.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "common/registry_access.h"
#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/crt_files.h"
#include "platform/kernel/scoped_mapping.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_dir.h"

namespace {

const wchar_t kKey[] = L"Software\\Quillbrae\\OrvoUpdate\\Settings";
const int kValues = 1000;

std::string Utf16Le(const std::wstring& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

// Writes the hive of the current user in the export format: one key of kValues string values.
bool MakeHive() {
    std::wstring text = L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\";
    text += kKey;
    text += L"]\r\n";
    for (int i = 0; i < kValues; ++i) {
        text += L"\"value_" + std::to_wstring(i) + L"\"=\"http://server" + std::to_wstring(i) +
                L".example/ver3/some/longer/path\"\r\n";
    }
    const std::string folder = platform::LocationPath(platform::Location::RegistryCurrentUser);
    if (!platform::EnsureDirectory(folder, 0700)) return false;
    const std::string bytes = "\xFF\xFE" + Utf16Le(text);
    platform::ScopedCrtFile f(std::fopen(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str(), "wb"));
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.Get()) == bytes.size();
    return std::fclose(f.Release()) == 0 && ok;
}

void BM_RegQueryValueEx(benchmark::State& state) {
    platform::ScopedHKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
        state.SkipWithError("no key");
        return;
    }
    wchar_t buffer[256];
    for (auto _ : state) {
        DWORD type = 0, size = sizeof(buffer);
        LSTATUS status =
            RegQueryValueExW(key.Get(), L"value_500", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(buffer[0]);
    }
}
BENCHMARK(BM_RegQueryValueEx);

// What a settings getter does: open the key, probe and read one string, close the key.
void BM_RegistryReadQueryString(benchmark::State& state) {
    for (auto _ : state) {
        OrvoCommon::RegistryRead reg(HKEY_CURRENT_USER, kKey);
        std::wstring text = reg.QueryString(L"value_500");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_RegistryReadQueryString);

// The uncached cost: read the whole hive file.
void BM_HiveFileRead(benchmark::State& state) {
    const std::string path = platform::RegistryHivePath(HKEY_CURRENT_USER);
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t total = 0, n = 0;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) total += n;
        close(fd);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_HiveFileRead);

// The floor: the value read from a memory map of the hive, its place found before the loop.
void BM_MappedValueRead(benchmark::State& state) {
    const std::string path = platform::RegistryHivePath(HKEY_CURRENT_USER);
    platform::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) {
        state.SkipWithError("no hive");
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    fd.Reset();  // the map stays valid without it
    if (mapped == MAP_FAILED) {
        state.SkipWithError("no map");
        return;
    }
    const platform::ScopedMapping view(platform::MappedView{mapped, size});
    const void* map = view.Get().base;
    const std::string name = Utf16Le(L"\"value_500\"=\"");
    const char* bytes = static_cast<const char*>(map);
    const char* found = static_cast<const char*>(memmem(bytes, size, name.data(), name.size()));
    const std::string quote = Utf16Le(L"\"");
    const char* value = found ? found + name.size() : nullptr;
    const char* end =
        value ? static_cast<const char*>(memmem(value, size - size_t(value - bytes), quote.data(), 2)) : nullptr;
    if (!end) {
        state.SkipWithError("value not found");
        return;
    }
    const size_t units = size_t(end - value) / 2;
    wchar_t buffer[256];
    for (auto _ : state) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
        for (size_t i = 0; i < units; ++i) buffer[i] = static_cast<wchar_t>(p[2 * i] | (p[2 * i + 1] << 8));
        buffer[units] = 0;
        benchmark::DoNotOptimize(buffer[0]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MappedValueRead);

const char kMappedShortfall[] =
    "the reference does less: the value's place in the mapped hive found once, before the loop; ours opens the "
    "key and finds the value in every read, under the registry's lock";

}  // namespace

int main(int argc, char** argv) {
    // A sandbox of its own unless the caller gave one; what it made goes at the end.
    char sandbox[] = "/tmp/orvo-bench-registry-XXXXXX";
    const char* root = std::getenv("ORVO_PLATFORM_ROOT");
    const bool own = !root || !*root;
    if (own) {
        if (!mkdtemp(sandbox)) return 1;
        setenv("ORVO_PLATFORM_ROOT", sandbox, 1);
        bench::CleanupOnSignal::Instance().AddPath(sandbox);
    } else {
        bench::CleanupOnSignal::Instance().AddPath(platform::RegistryHivePath(HKEY_CURRENT_USER));
    }
    int rc = 1;
    if (MakeHive()) {
        rc = bench::RunWithRatios(argc, argv,
                                  {{"BM_RegQueryValueEx", "BM_HiveFileRead",
                                    "the reference does less: the hive file's bytes read, nothing parsed or looked "
                                    "up"},
                                   {"BM_RegistryReadQueryString", "BM_MappedValueRead", kMappedShortfall},
                                   {"BM_RegQueryValueEx", "BM_MappedValueRead", kMappedShortfall}},
                                  "ratio ");
    } else {
        std::fprintf(stderr, "cannot write the hive\n");
    }
    unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
    if (own) orvo_test::RemoveTree(sandbox);
    bench::CleanupOnSignal::Instance().Forget();
    return rc;
}
