// did_receive_data: the module's own parser behind a lock.
//
// The lock is never waited for with the interpreter lock held: a thread that
// finds it taken lets go of the interpreter lock while it waits (holding no
// Python reference), so the holder can finish its callbacks. A callback that
// feeds the parser again on the same thread is refused instead of
// deadlocking.
#include <pthread.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "receive/msg_parser.hpp"
#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "binding/interpreter.hpp"
#include "util/first_use.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::binding {
namespace {

// Its one outlet: the callbacks (which check gait results). Nothing else reads
// its messages.
struct SharedParser {
    SharedParser() {
        parser.add_outlet(callback_outlet());
    }
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};  // the thread inside push, if any
    receive::MsgParser parser{receive::MsgParser::Silent{}, "treadmill-device", link::MsgType::Treadmill};
};

// Made at import, silently; the first call logs the parser's configuration.
NoDestructor<std::unique_ptr<SharedParser>> g_shared;
FirstUse g_first_receive;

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

// In a forked child only the forking thread exists. If another thread of the
// parent was using the parser, its lock stays taken and its frame half
// handled: the child gets a new parser (the old one cannot be destroyed with
// its lock taken, so it is left as it is).
void after_fork_in_child() {
    SharedParser* shared = g_shared->get();
    if (!shared || shared->owner.load() == std::this_thread::get_id()) return;
    if (shared->mutex.try_lock()) {
        shared->mutex.unlock();
        return;
    }
    (void)g_shared->release();
    *g_shared = std::make_unique<SharedParser>();
}

}  // namespace

bool prepare_shared_parser() {
    *g_shared = std::make_unique<SharedParser>();
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_OSError, "pthread_atfork failed");
        return false;
    }
    return true;
}

PyObject* did_receive_data(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:did_receive_data", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;

    InterruptScope interrupts;
    if (g_first_receive.claim()) (*g_shared)->parser.log_configuration();
    SharedParser& shared = **g_shared;
    if (shared.owner.load() == std::this_thread::get_id()) {
        if (interrupts.interrupted()) return interrupts.raise();
        PyErr_SetString(PyExc_RuntimeError, "did_receive_data cannot be called from a callback of did_receive_data");
        return nullptr;
    }
    {
        std::unique_lock lock(shared.mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The one place where the module lets go of the interpreter lock.
            PyThreadState* saved = PyEval_SaveThread();
            lock.lock();
            // At interpreter exit this may end the thread (an unwind that
            // unlocks the parser on its way).
            PyEval_RestoreThread(saved);
        }
        OwnerMark mark(shared.owner);
        shared.parser.push(data.view());
    }
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

}  // namespace stridekit::binding
