#pragma once

#include <QString>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// What an operation that can fail gives back: its value, or the error that
// says why there is none. The errors are the ones the main app is shown
// (the "errorCode" and "errorLocalizedDescription" of an upload report), so
// every layer that reports to it speaks the same two fields.
namespace qv {

struct Error
{
    Error() = default;
    Error(int errorCode, QString errorDescription)
        : code(errorCode)
        , description(std::move(errorDescription))
    { }

    // In the URL-loading code space of HttpErrorCode (HttpClient.h), or a
    // file reading code (260, 257, 256).
    int code = 0;
    // Shown to the user where it reaches the main app; empty when there is nothing to say.
    QString description;
    // A refusal by a server: its HTTP status (403) and the code its answer's
    // body names ("NoSuchBucket", empty when it names none). 0 and empty for
    // every other failure. Not part of what the main app is shown.
    int status = 0;
    QString serviceCode;
    // The message of that answer's body, at most kLongestServiceMessage characters.
    QString serviceMessage;
    static constexpr qsizetype kLongestServiceMessage = 512;

    friend bool operator==(const Error&, const Error&) = default;
};

// A value or an Error, read like std::optional (true when it holds the value)
// with error() for the other side.
template<class T> class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    { }
    Result(Error error)
        : m_state(std::in_place_index<1>, std::move(error))
    { }

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    // Only when hasValue().
    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when !hasValue().
    const Error& error() const { return std::get<1>(m_state); }

    // Whether it holds exactly this value.
    friend bool operator==(const Result& result, const T& value) { return result && *result == value; }

private:
    std::variant<T, Error> m_state;
};

// The outcome of an operation that has no value: success, or an Error.
template<> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
    { }

    bool hasValue() const { return !m_error; }
    explicit operator bool() const { return hasValue(); }
    // Only when !hasValue().
    const Error& error() const { return *m_error; }

private:
    std::optional<Error> m_error;
};

} // namespace qv
