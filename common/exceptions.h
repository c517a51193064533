#pragma once
// The exception family of the system: unicore::exception (narrow text in the ANSI code page) and
// the wide-text family rooted at tstd::texception, whose what() gives the ANSI form.
#include <exception>
#include <stdexcept>
#include <string>

namespace unicore {

// A runtime error whose message is narrow text in the ANSI code page (Windows-1251).
class exception : public std::runtime_error {
public:
    explicit exception(const std::string& message) : std::runtime_error(message) {}
    explicit exception(const char* message) : std::runtime_error(message) {}
};

}  // namespace unicore

namespace tstd {

// Base of the exceptions with wide text. what() converts message() to the ANSI code page on every
// call; the pointer stays valid until the next call or the end of the object.
class texception : public std::exception {
public:
    texception() = default;
    texception(const texception&) = default;
    texception& operator=(const texception&) = default;
    ~texception() override = default;

    const char* what() const noexcept override;
    virtual const wchar_t* message() const = 0;

private:
    mutable std::string what_text;
};

// A texception that carries its wide message.
class tmsgexception : public texception {
public:
    explicit tmsgexception(const std::wstring& message) : message_text(message) {}
    explicit tmsgexception(const wchar_t* message) : message_text(message ? message : L"") {}

    const wchar_t* message() const override { return message_text.c_str(); }

private:
    std::wstring message_text;
};

}  // namespace tstd
