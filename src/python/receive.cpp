// did_receive_data: the module's own stream parser behind a lock.
//
// The lock is never waited for with the interpreter lock held: a thread that
// finds it taken lets go of the interpreter lock while it waits, so the
// holder can finish its callbacks. A callback that feeds the parser again on
// the same thread is refused instead of deadlocking.
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "encrypt/callback.hpp"
#include "proto/msg_parser.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/gil.hpp"
#include "utils/no_destructor.hpp"

namespace stridekit::python {
namespace {

struct SharedParser {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};  // the thread inside push, if any
    proto::MsgParser parser{"treadmill-device", proto::MsgType::Treadmill, encrypt::make_payload_dispatcher()};
};

// Lets go of the interpreter lock for its scope.
class InterpreterUnlocked {
public:
    InterpreterUnlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~InterpreterUnlocked() { PyEval_RestoreThread(state_); }
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

private:
    PyThreadState* state_;
};

// Marks the calling thread as the parser's user for its scope.
class OwnerMark {
public:
    explicit OwnerMark(std::atomic<std::thread::id>& owner) noexcept : owner_(owner) {
        owner_.store(std::this_thread::get_id());
    }
    ~OwnerMark() { owner_.store(std::thread::id{}); }
    OwnerMark(const OwnerMark&) = delete;
    OwnerMark& operator=(const OwnerMark&) = delete;

private:
    std::atomic<std::thread::id>& owner_;
};

std::atomic<SharedParser*> g_shared{nullptr};

// Created on first use and never destroyed. Its creation logs through Python,
// which may let other threads run, so no thread waits for it while holding
// the interpreter lock.
SharedParser& shared_parser() {
    if (SharedParser* shared = g_shared.load(std::memory_order_acquire)) return *shared;
    static std::once_flag once;
    {
        InterpreterUnlocked unlocked;
        std::call_once(once, [] {
            static NoDestructor<SharedParser> shared;
            g_shared.store(shared.get(), std::memory_order_release);
        });
    }
    return *g_shared.load(std::memory_order_acquire);
}

}  // namespace

PyObject* did_receive_data(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:did_receive_data", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;

    try {
        SharedParser& shared = shared_parser();
        if (shared.owner.load() == std::this_thread::get_id()) {
            PyErr_SetString(PyExc_RuntimeError,
                            "did_receive_data cannot be called from a callback of did_receive_data");
            return nullptr;
        }
        std::unique_lock lock(shared.mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            InterpreterUnlocked unlocked;
            lock.lock();
        }
        OwnerMark mark(shared.owner);
        HoldingInterpreter holding;
        shared.parser.push(data.view());
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    }
    Py_RETURN_NONE;
}

}  // namespace stridekit::python
