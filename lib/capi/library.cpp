// The C interface's options, version and memory.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "capi/c_api.hpp"
#include "decode/reader.hpp"

#define QEV_STRINGIFY(x) #x
#define QEV_VERSION_TEXT(major, minor, patch) \
    QEV_STRINGIFY(major) "." QEV_STRINGIFY(minor) "." QEV_STRINGIFY(patch)

namespace qev::capi {

namespace {

// The options structs' sizes in the first release that had them: callers
// built against it pass these, and any later struct is at least as large.
constexpr std::size_t first_read_options_size =
    offsetof(qev_read_options, interrupt_context) + sizeof(void*);
constexpr std::size_t first_write_options_size = offsetof(qev_write_options, prefix) + 8;

// The caller's struct of given->size bytes over defaults: the fields it
// knows, the defaults for those added since it was built, and a refusal of
// fields added after this library that are set (a zero is each one's
// default, so an unset one changes nothing).
template <typename Options>
Options merged(const Options* given, const Options& defaults, std::size_t first_size,
               const char* name) {
    if (given == nullptr) return defaults;
    if (given->size < first_size) {
        throw std::invalid_argument(std::string(name) + " size is " + std::to_string(given->size) +
                                    "; set it to sizeof(" + name + ")");
    }
    Options options = defaults;
    std::memcpy(&options, given, std::min(given->size, sizeof(Options)));
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    for (std::size_t at = sizeof(Options); at < given->size; ++at) {
        if (bytes[at] != 0) {
            throw std::invalid_argument(std::string(name) + " sets fields that libqev " +
                                        qev_version() + " does not know");
        }
    }
    return options;
}

kernel kernel_of(qev_kernel k) {
    switch (k) {
    case QEV_KERNEL_BEST: return kernel::best;
    case QEV_KERNEL_SCALAR: return kernel::scalar;
    }
    throw std::invalid_argument("kernel " + std::to_string(static_cast<int>(k)) +
                                " is neither QEV_KERNEL_BEST nor QEV_KERNEL_SCALAR");
}

} // namespace

interrupt_handler interrupt_handler_of(qev_interrupt_fn on_interrupt, void* context) {
    if (on_interrupt == nullptr) return {};
    return [on_interrupt, context] {
        if (on_interrupt(context) != 0)
            throw callback_failed{"the interrupt callback ended the call"};
    };
}

read_options read_options_of(const qev_read_options* given) {
    qev_read_options defaults;
    qev_read_options_init(&defaults);
    const qev_read_options c = merged(given, defaults, first_read_options_size, "qev_read_options");
    return {.decoder = kernel_of(c.kernel),
            .on_interrupt = interrupt_handler_of(c.on_interrupt, c.interrupt_context),
            .threads = c.threads};
}

write_options write_options_of(const qev_write_options* given) {
    qev_write_options defaults;
    qev_write_options_init(&defaults);
    const qev_write_options c =
        merged(given, defaults, first_write_options_size, "qev_write_options");
    write_options options{
        .encoder = kernel_of(c.kernel),
        .threads = c.threads,
        .on_interrupt = interrupt_handler_of(c.on_interrupt, c.interrupt_context)};
    std::memcpy(options.prefix.data(), c.prefix, options.prefix.size());
    return options;
}

} // namespace qev::capi

extern "C" {

const char* qev_version(void) {
    return QEV_VERSION_TEXT(QEV_VERSION_MAJOR, QEV_VERSION_MINOR, QEV_VERSION_PATCH);
}

const char* qev_best_kernel_name(void) { return qev::core::best_kernel_name(); }

void qev_read_options_init(qev_read_options* options) {
    *options = qev_read_options{};
    options->size = sizeof(qev_read_options);
}

void qev_write_options_init(qev_write_options* options) {
    *options = qev_write_options{};
    options->size = sizeof(qev_write_options);
    const qev::write_options defaults;
    std::memcpy(options->prefix, defaults.prefix.data(), sizeof options->prefix);
}

void qev_free(void* memory) { std::free(memory); }

} // extern "C"
