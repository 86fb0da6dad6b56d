// tallowick._kernel: what tallowick.camera needs of the native core, and no
// more. The board's revision and where its camera LED is, and the kernel's
// GPIO character device: a chip found by its label (Chip), one line of it
// requested (Line). One source for Python 2.7 and every Python 3; the
// interpreters' differences live in pyTallowick/compat.h.
//
// Nothing here ends the process but firmware_revision(), whose firmware
// channel does on any failure: the caller probes "/dev/vcio" first. Every
// other failure is an OSError(errno, strerror, filename), made in one place.
#include "compat.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>

#include "board.h"
#include "gpio.h"
#include "gpiochip.h"
#include "regulator.h"

namespace {

const char module_name[] = "tallowick._kernel";
const char module_doc[] =
    "The board, its camera LED and the kernel's GPIO chips, for tallowick.camera.";
// These two paths are only reported back by board_revision, as the source the code was read from;
// read_board_revision does the reading and says which source it used, and this module opens
// neither file.
const char device_tree_revision[] = "/proc/device-tree/system/linux,revision";
const char cpuinfo[] = "/proc/cpuinfo";

// The one place an errno becomes an exception. Python 3's OSError picks the
// subclass (PermissionError, FileNotFoundError, ...) from the number itself.
PyObject *raise_os_error(int error, const char *path)
{
    // The OSError class is called with (errno, strerror, path), and the exception is then raised
    // with the instance's own type, not PyExc_OSError: on Python 3 the constructor returns a
    // subclass for known numbers, so EACCES raises PermissionError. If building the instance
    // fails, that failure's exception stays pending. Either way the result is nullptr, so callers
    // can return it directly.
    PyObject *exception = PyObject_CallFunction(PyExc_OSError, const_cast<char *>("iss"), error,
                                                std::strerror(error), path);
    if (exception != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
    }
    return nullptr;
}

// A 32-bit revision code from a Python integer; false with an exception set.
bool read_code(PyObject *number, uint32_t &code)
{
    // -1 is PyLong_AsUnsignedLong's error sentinel, so only -1 together with a pending exception
    // counts as failure. The 32-bit limit is checked on its own because unsigned long may be
    // wider: 0xffffffff passes, while 0x100000000 raises OverflowError.
    const unsigned long value = PyLong_AsUnsignedLong(number);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr)
        return false;
    if (value > 0xffffffffUL) {
        PyErr_SetString(PyExc_OverflowError, "a revision code has 32 bits");
        return false;
    }
    code = static_cast<uint32_t>(value);
    return true;
}

// Returns a strong reference, so callers can hand back Py_None, Py_True or self as an owned
// result, and structs can store borrowed arguments as their own.
PyObject *new_reference(PyObject *object)
{
    Py_INCREF(object);
    return object;
}

// ------------------------------------------------------------------- Line

struct LineObject {
    PyObject ob_base;
    gpio_line_request *request; // owned; nullptr once released
    // A strong reference, taken in chip_request and dropped in line_dealloc, so the Chip and its
    // gpio_chip outlive every Line requested from it, and path() stays usable for this line's
    // errors.
    PyObject *chip;             // the Chip it came from, named in errors
};

LineObject *as_line(PyObject *self)
{
    return reinterpret_cast<LineObject *>(self);
}

// The line's request, or nullptr with ValueError when it was released.
gpio_line_request *held_request(PyObject *self)
{
    // A request deleted by release() and one whose valid() reports false are treated alike.
    // Callers return nullptr at once, with the ValueError set here.
    gpio_line_request *request = as_line(self)->request;
    if (request != nullptr && request->valid())
        return request;
    PyErr_SetString(PyExc_ValueError, "the line has been released");
    return nullptr;
}

// Declared ahead because none_or_error needs the chip's path, and the Chip section comes later in
// the file.
gpio_chip *chip_of(PyObject *self);

// None, or the OSError of a negative errno result, naming the chip.
PyObject *none_or_error(PyObject *self, int result)
{
    // Results from the request are 0 or a negative errno, so the sign is flipped for the OSError.
    // For example, -EBUSY becomes OSError(EBUSY, ..., chip path). Any result that is not negative
    // gives a new reference to None.
    if (result < 0)
        return raise_os_error(-result, chip_of(as_line(self)->chip)->path().c_str());
    return new_reference(Py_None);
}

PyObject *line_get(PyObject *self, PyObject * /*unused*/)
{
    gpio_line_request *request = held_request(self);
    if (request == nullptr)
        return nullptr;
    // get_value returns a negative errno or the level, and PyBool_FromLong turns any nonzero level
    // into True.
    const int value = request->get_value();
    if (value < 0)
        return none_or_error(self, value);
    return PyBool_FromLong(value);
}

PyObject *line_set(PyObject *self, PyObject *value)
{
    gpio_line_request *request = held_request(self);
    // -1 stands both for "no request" (held_request has already set ValueError) and for a failing
    // __bool__ of value, so one check covers both. request is only dereferenced once it is known
    // to be non-null.
    const int level = request == nullptr ? -1 : PyObject_IsTrue(value);
    if (level < 0)
        return nullptr;
    return none_or_error(self, request->set_value(level));
}

PyObject *line_make_output(PyObject *self, PyObject *value)
{
    gpio_line_request *request = held_request(self);
    const int level = request == nullptr ? -1 : PyObject_IsTrue(value);
    if (level < 0)
        return nullptr;
    return none_or_error(self, request->make_output(level));
}

// Declared ahead: line_methods names it, but it needs new_switch, which is defined after the
// Switch type.
PyObject *line_switch(PyObject *self, PyObject *args);

PyObject *line_release(PyObject *self, PyObject * /*unused*/)
{
    // Deleting nullptr does nothing, so a second release() passes quietly. The reset pointer makes
    // held_request raise ValueError for every later get, set, make_output and switch call.
    delete as_line(self)->request;
    as_line(self)->request = nullptr;
    return new_reference(Py_None);
}

void line_dealloc(PyObject *self)
{
    // The request is deleted here only if release() did not already do it. Dropping the chip
    // reference may in turn deallocate the Chip.
    delete as_line(self)->request;
    Py_XDECREF(as_line(self)->chip);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef line_methods[] = {
    {const_cast<char *>("get"), pyt_method(line_get), METH_NOARGS,
     "The line's level: True or False."},
    {const_cast<char *>("set"), pyt_method(line_set), METH_O,
     "Drives the line (requested as an output) to value."},
    {const_cast<char *>("make_output"), pyt_method(line_make_output), METH_O,
     "Turns the request into an output driven to value, keeping the line."},
    {const_cast<char *>("release"), pyt_method(line_release), METH_NOARGS,
     "Lets the line go; harmless when released already."},
    {const_cast<char *>("switch"), pyt_method(line_switch), METH_VARARGS,
     "switch(value, failure) -> on or off, a callable that sets the line to value; on failure it "
     "raises what failure(the OSError) returns."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// With no tp_new, a static type based on object inherits none, so Python code cannot create a
// Line; chip_request is the only maker. Without Py_TPFLAGS_BASETYPE it cannot be subclassed
// either.
PyTypeObject line_type = {
    PYT_TYPE_HEAD // ends with its own comma
        .tp_name = "tallowick._kernel.Line",
    .tp_basicsize = sizeof(LineObject),
    .tp_itemsize = 0,
    .tp_dealloc = line_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "One requested GPIO line, released by release() or when collected.",
    .tp_methods = line_methods,
};
#pragma GCC diagnostic pop

// ----------------------------------------------------------------- Switch

// A line's set() at one level, as a callable of its own: what CameraLED's
// on() and off() become once the line is an output, so that a switch costs
// no more than the line's own set. A failure goes through failure(OSError),
// whose result is raised instead. On the firmware road the same object calls
// function(value) (the module's SetState) instead of setting a line.
//
// help(led.on) and inspect read it as the routine it stands for: it is a
// method descriptor (its tp_descr_get gives itself back, and nothing looks it
// up on a class), named on or off, with that method's text and signature.
struct SwitchObject {
    PyObject ob_base;
    // Filled by new_switch. init_module registers this field's offset with switch_type, which is
    // how a call reaches switch_call.
    pyt_call_slot call; // how the interpreter calls it
    // Both pointers are strong references, taken in new_switch and dropped in switch_dealloc. On
    // the line road, the switch therefore keeps its Line, and through it the Chip, alive.
    PyObject *line;     // the Line it sets, or the function it calls
    PyObject *failure;  // called with the OSError, or the function's argument
    // 0 or 1, the result of PyObject_IsTrue in new_switch. It is the level set on the line, and
    // the index into switch_names, switch_qualnames and switch_docs.
    int level;
    bool calls; // the firmware road: line(failure)
};

SwitchObject *as_switch(PyObject *self)
{
    return reinterpret_cast<SwitchObject *>(self);
}

// The pending OSError is normalised into an instance, so failure receives the exception object and
// not a type with raw arguments. An object returned by failure is raised with its own type, and
// the OSError is dropped. If failure itself raised, its exception stands. If nothing was called
// and nothing replaced it, the original is put back.
PyObject *raise_translated(PyObject *failure)
{
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *translated =
        value != nullptr ? PyObject_CallFunctionObjArgs(failure, value, nullptr) : nullptr;
    if (translated != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(translated)), translated);
        Py_DECREF(translated);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    } else if (!PyErr_Occurred()) {
        PyErr_Restore(type, value, traceback);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    return nullptr;
}

// On the firmware road, line holds the function and failure holds its argument: the call's result
// is discarded and None is returned, and an exception from the function passes through
// untranslated. Only a line's set_value failure goes through failure().
PyObject *switch_call(PyObject *self)
{
    SwitchObject *data = as_switch(self);
    if (data->calls) {
        PyObject *result = pyt_call_one(data->line, data->failure);
        if (result == nullptr)
            return nullptr;
        Py_DECREF(result);
        return new_reference(Py_None);
    }
    // A released line raises the plain ValueError here and returns before raise_translated, so
    // failure() only ever sees OSErrors.
    gpio_line_request *request = held_request(data->line);
    if (request == nullptr)
        return nullptr;
    const int result = request->set_value(data->level);
    if (result == 0)
        return new_reference(Py_None);
    // none_or_error sets the OSError that names the chip's path, and its nullptr return is
    // dropped. raise_translated then takes that pending exception and replaces it with failure's
    // result.
    static_cast<void>(none_or_error(data->line, result));
    return raise_translated(data->failure);
}

void switch_dealloc(PyObject *self)
{
    Py_XDECREF(as_switch(self)->line);
    Py_XDECREF(as_switch(self)->failure);
    Py_TYPE(self)->tp_free(self);
}

PyObject *switch_get(PyObject *self, PyObject * /*instance*/, PyObject * /*owner*/)
{
    return new_reference(self);
}

// What help() shows of each: its name, text and signature.
const char *const switch_names[] = {"off", "on"};
// Indexed by level, so 0 is off and 1 is on. For example, line.switch(True, f) gives a switch
// named "on", with qualname "CameraLED.on" and the lighting text.
const char *const switch_qualnames[] = {"CameraLED.off", "CameraLED.on"};
const char *const switch_docs[] = {
    "Switches the camera LED off.\n\nRaises CameraLEDError where the switch fails.",
    "Lights the camera LED.\n\nRaises CameraLEDError where the switch fails.",
};

// level only ever holds 0 or 1, because new_switch returns before allocating when PyObject_IsTrue
// fails. These indexes therefore stay inside the two-entry arrays.
PyObject *switch_name(PyObject *self, void * /*unused*/)
{
    return pyt_text(switch_names[as_switch(self)->level]);
}

PyObject *switch_qualname(PyObject *self, void * /*unused*/)
{
    return pyt_text(switch_qualnames[as_switch(self)->level]);
}

PyObject *switch_doc(PyObject *self, void * /*unused*/)
{
    return pyt_text(switch_docs[as_switch(self)->level]);
}

// The same for both levels: an empty parameter list, so inspect.signature reports a routine with
// no arguments, matching how switch_call is reached.
PyObject *switch_signature(PyObject * /*self*/, void * /*unused*/)
{
    return pyt_text("()");
}

// Each entry has a getter and no setter, so assigning to __name__, __doc__ and the rest raises
// AttributeError, and every switch answers from its level.
PyGetSetDef switch_getset[] = {
    {const_cast<char *>("__name__"), switch_name, nullptr, nullptr, nullptr},
    {const_cast<char *>("__qualname__"), switch_qualname, nullptr, nullptr, nullptr},
    {const_cast<char *>("__doc__"), switch_doc, nullptr, nullptr, nullptr},
    {const_cast<char *>("__text_signature__"), switch_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Like Line, it has no tp_new, so only new_switch makes one. The call path is not a slot named
// here: init_module sets it before PyType_Ready, which is why that step comes first there.
PyTypeObject switch_type = {
    PYT_TYPE_HEAD // ends with its own comma
        .tp_name = "tallowick.switch",
    .tp_basicsize = sizeof(SwitchObject),
    .tp_itemsize = 0,
    .tp_dealloc = switch_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_getset = switch_getset,
    .tp_descr_get = switch_get,
};
#pragma GCC diagnostic pop

// The truth of value is taken before allocating, so a failing __bool__ leaves nothing to free. On
// the firmware road value arrives twice: calling(f, 1) stores 1 as failure, to be passed to f, and
// sets level 1, named on.
SwitchObject *new_switch(PyObject *line, PyObject *failure, PyObject *value, bool calls)
{
    const int level = PyObject_IsTrue(value);
    if (level < 0)
        return nullptr;
    auto *object = PyObject_New(SwitchObject, &switch_type);
    if (object == nullptr)
        return nullptr;
    pyt_fill_call_slot<switch_call>(object->call);
    object->line = new_reference(line);
    object->failure = new_reference(failure);
    object->level = level;
    object->calls = calls;
    return object;
}

// failure is checked for callability now, so an unusable handler fails when the switch is made and
// not at the first line error. value can be any object; only its truth is kept.
PyObject *line_switch(PyObject *self, PyObject *args)
{
    PyObject *value = nullptr;
    PyObject *failure = nullptr;
    if (PyArg_ParseTuple(args, "OO:switch", &value, &failure) == 0)
        return nullptr;
    if (PyCallable_Check(failure) == 0) {
        PyErr_SetString(PyExc_TypeError, "failure must be callable");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(new_switch(self, failure, value, false));
}

PyObject *calling(PyObject * /*module*/, PyObject *args)
{
    PyObject *function = nullptr;
    PyObject *value = nullptr;
    if (PyArg_ParseTuple(args, "OO:calling", &function, &value) == 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(new_switch(function, value, value, true));
}

// ------------------------------------------------------------------- Chip

struct ChipObject {
    PyObject ob_base;
    gpio_chip *chip; // owned; its descriptor is closed by close()
};

gpio_chip *chip_of(PyObject *self)
{
    return reinterpret_cast<ChipObject *>(self)->chip;
}

PyObject *chip_path(PyObject *self, void * /*unused*/)
{
    return pyt_text(chip_of(self)->path().c_str());
}

// The offset argument; false with an exception set.
bool read_offset(PyObject *number, unsigned &offset)
{
    // -1 with no pending exception is a real -1, and the range test then rejects it with
    // ValueError. 70000 is rejected the same way, while 0 and 65535 pass.
    const long value = PyLong_AsLong(number);
    if (value == -1 && PyErr_Occurred() != nullptr)
        return false;
    if (value < 0 || value > 0xffff) {
        PyErr_SetString(PyExc_ValueError, "a line offset is from 0 to 65535");
        return false;
    }
    offset = static_cast<unsigned>(value);
    return true;
}

// Any std::string copy made for info can throw bad_alloc, which becomes MemoryError. The "N"
// format takes over the references that pyt_text and PyBool_FromLong return.
PyObject *chip_line_info(PyObject *self, PyObject *offset_object)
{
    unsigned offset = 0;
    if (!read_offset(offset_object, offset))
        return nullptr;
    try {
        gpio_line_info info{};
        const int result = chip_of(self)->line_info(offset, info);
        if (result < 0)
            return raise_os_error(-result, chip_of(self)->path().c_str());
        return Py_BuildValue("(NNNN)", pyt_text(info.name.c_str()), pyt_text(info.consumer.c_str()),
                             PyBool_FromLong(info.used ? 1 : 0),
                             PyBool_FromLong(info.output ? 1 : 0));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *chip_request(PyObject *self, PyObject *args, PyObject *kwds)
{
    // offset and consumer are required. value defaults to None: request(5, "cam") keeps the line
    // as it is, while request(5, "cam", True) makes it an output driven to level 1.
    static const char *keywords[] = {"offset", "consumer", "value", nullptr};
    PyObject *offset_object = nullptr;
    const char *consumer = nullptr;
    PyObject *value = Py_None;
    unsigned offset = 0;
    if (PyArg_ParseTupleAndKeywords(args, kwds, "Os|O:request", const_cast<char **>(keywords),
                                    &offset_object, &consumer, &value) == 0 ||
        !read_offset(offset_object, offset))
        return nullptr;
    // None selects line_mode::as_is below, with level left at 0. Any other value is reduced to its
    // truth, and a failing __bool__ returns before anything is allocated.
    const int level = value == Py_None ? 0 : PyObject_IsTrue(value);
    if (level < 0)
        return nullptr;

    // PyObject_New leaves the fields uninitialised, and line_dealloc reads both of them. So chip
    // and request are each set before any Py_DECREF(line) can run; a failed allocation leaves
    // request at nullptr, which deletes harmlessly.
    auto *line = PyObject_New(LineObject, &line_type);
    if (line == nullptr)
        return nullptr;
    line->chip = new_reference(self);
    line->request = new (std::nothrow) gpio_line_request();
    if (line->request == nullptr) {
        Py_DECREF(line);
        return PyErr_NoMemory();
    }
    const line_mode mode = value == Py_None ? line_mode::as_is : line_mode::output;
    // request fills *line->request in place. On failure, Py_DECREF(line) deletes the unfilled
    // request and drops the chip reference, and the error still names this chip's path, since self
    // stays alive.
    const int result = chip_of(self)->request(offset, mode, level, consumer, *line->request);
    if (result < 0) {
        Py_DECREF(line);
        return raise_os_error(-result, chip_of(self)->path().c_str());
    }
    return reinterpret_cast<PyObject *>(line);
}

PyObject *chip_close(PyObject *self, PyObject * /*unused*/)
{
    chip_of(self)->close();
    return new_reference(Py_None);
}

// This can run only after every Line requested from the chip is gone, since each one holds a
// reference to it.
void chip_dealloc(PyObject *self)
{
    delete chip_of(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef chip_methods[] = {
    {const_cast<char *>("line_info"), pyt_method(chip_line_info), METH_O,
     "(name, consumer, used, output) of the line at offset."},
    {const_cast<char *>("request"), pyt_method(chip_request), METH_VARARGS | METH_KEYWORDS,
     "request(offset, consumer, value=None) -> Line: as it is for None, else an output driven "
     "to value."},
    {const_cast<char *>("close"), pyt_method(chip_close), METH_NOARGS,
     "Closes the chip; requested lines stay requested."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef chip_getset[] = {
    {const_cast<char *>("path"), chip_path, nullptr, const_cast<char *>("The chip's device node."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject chip_type = {
    PYT_TYPE_HEAD // ends with its own comma
        .tp_name = "tallowick._kernel.Chip",
    .tp_basicsize = sizeof(ChipObject),
    .tp_itemsize = 0,
    .tp_dealloc = chip_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "One opened GPIO chip, closed by close() or when collected.",
    .tp_methods = chip_methods,
    .tp_getset = chip_getset,
};
#pragma GCC diagnostic pop

// ------------------------------------------------------------ CameraPower

struct PowerObject {
    PyObject ob_base;
    camera_power *power; // owned
};

camera_power *power_of(PyObject *self)
{
    return reinterpret_cast<PowerObject *>(self)->power;
}

// A negative result is an errno and raises an OSError naming regulator_class_path. Otherwise the
// count is returned, 0 meaning no regulator. Allocation failures inside scan surface as
// MemoryError.
PyObject *power_scan(PyObject *self, PyObject * /*unused*/)
{
    try {
        const int found = power_of(self)->scan();
        if (found < 0)
            return raise_os_error(-found, regulator_class_path);
        return pyt_box_int(found);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

// The three states map to True, False and None. A value matching no case also falls through to
// None.
PyObject *state_object(camera_power_state state)
{
    switch (state) {
    case camera_power_state::on:
        return new_reference(Py_True);
    case camera_power_state::off:
        return new_reference(Py_False);
    case camera_power_state::absent:
        break;
    }
    return new_reference(Py_None);
}

// Called every round of the indicator: no allocation but the result's.
PyObject *power_read(PyObject *self, PyObject * /*unused*/)
{
    return state_object(power_of(self)->read());
}

// Seconds as a float, to whole nanoseconds; false with an exception set.
bool read_duration(PyObject *seconds, long long &nanoseconds)
{
    // The test is written negated so that NaN, which fails every comparison, is rejected along
    // with 0, negatives and anything over 86400. 0.25 passes and becomes 250000000 ns.
    const double value = PyFloat_AsDouble(seconds);
    if (value == -1.0 && PyErr_Occurred() != nullptr)
        return false;
    // Up to a day: more is a mistake, and would overflow a timespec's sum.
    if (!(value > 0.0 && value <= 86400.0)) {
        PyErr_SetString(PyExc_ValueError, "a duration is from 0 (excluded) to 86400 seconds");
        return false;
    }
    nanoseconds = static_cast<long long>(value * 1e9);
    return true;
}

// The indicator's wait between two switches, without the interpreter's lock.
// A signal cuts it short, and its Python handler runs before the return.
PyObject *power_wait(PyObject *self, PyObject *args)
{
    // Every argument is parsed and converted while the lock is held, so no Python object is
    // touched between PyEval_SaveThread and PyEval_RestoreThread. known None means absent, and any
    // other value is taken by truth.
    PyObject *known_object = nullptr;
    PyObject *interval_object = nullptr;
    PyObject *budget_object = nullptr;
    long long interval = 0;
    long long budget = 0;
    if (PyArg_ParseTuple(args, "OOO:wait", &known_object, &interval_object, &budget_object) == 0 ||
        !read_duration(interval_object, interval) || !read_duration(budget_object, budget))
        return nullptr;
    camera_power_state known = camera_power_state::absent;
    if (known_object != Py_None) {
        const int truth = PyObject_IsTrue(known_object);
        if (truth < 0)
            return nullptr;
        known = truth != 0 ? camera_power_state::on : camera_power_state::off;
    }
    PyThreadState *saved = PyEval_SaveThread();
    const camera_power_state state = power_of(self)->wait_for_change(known, interval, budget);
    PyEval_RestoreThread(saved);
    // Signal handlers run here, once the lock is back. If one raises, that exception is returned
    // in place of the state read.
    if (PyErr_CheckSignals() < 0)
        return nullptr;
    return state_object(state);
}

// A failed pyt_text clears the tuple, which ends the loop through its condition. Slots never
// filled are still NULL, and freeing the tuple passes over them. Copying the names may throw
// bad_alloc, which is turned into MemoryError.
PyObject *power_names(PyObject *self, void * /*unused*/)
{
    try {
        const std::vector<std::string> names = power_of(self)->names();
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
        for (size_t i = 0; tuple != nullptr && i < names.size(); ++i) {
            PyObject *name = pyt_text(names[i].c_str());
            if (name == nullptr)
                Py_CLEAR(tuple);
            else
                PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
        }
        return tuple;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

void power_dealloc(PyObject *self)
{
    delete power_of(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef power_methods[] = {
    {const_cast<char *>("scan"), pyt_method(power_scan), METH_NOARGS,
     "Looks for the camera's regulators again: how many there are (0 for none)."},
    {const_cast<char *>("read"), pyt_method(power_read), METH_NOARGS,
     "True while one of them is enabled, False while none is, None when there is none."},
    {const_cast<char *>("wait"), pyt_method(power_wait), METH_VARARGS,
     "wait(known, interval, budget) -> the state read every interval seconds once it differs "
     "from known (True, False or None), or after budget seconds or a signal."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef power_getset[] = {
    {const_cast<char *>("names"), power_names, nullptr,
     const_cast<char *>("The names of the regulators the last scan found."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// No tp_new either: camera_power() is the only way to get one.
PyTypeObject power_type = {
    PYT_TYPE_HEAD // ends with its own comma
        .tp_name = "tallowick._kernel.CameraPower",
    .tp_basicsize = sizeof(PowerObject),
    .tp_itemsize = 0,
    .tp_dealloc = power_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The camera's power regulators, as the kernel's regulator class shows them.",
    .tp_methods = power_methods,
    .tp_getset = power_getset,
};
#pragma GCC diagnostic pop

// -------------------------------------------------------- module functions

PyObject *new_camera_power(PyObject * /*module*/, PyObject * /*unused*/)
{
    // power is set before any Py_DECREF(object). On a failed allocation it is nullptr, and
    // power_dealloc deletes nothing.
    auto *object = PyObject_New(PowerObject, &power_type);
    if (object == nullptr)
        return nullptr;
    object->power = new (std::nothrow) camera_power();
    if (object->power == nullptr) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(object);
}

// find has three outcomes: 0 returns the Chip; -ENOENT means no chip carries the label and returns
// None; any other errno raises an OSError naming refused_path, the node that could not be opened.
// In each failing case the half-made Chip is released first.
PyObject *find_chip(PyObject * /*module*/, PyObject *args)
{
    const char *label = nullptr;
    if (PyArg_ParseTuple(args, "s:find_chip", &label) == 0)
        return nullptr;
    auto *object = PyObject_New(ChipObject, &chip_type);
    if (object == nullptr)
        return nullptr;
    object->chip = new (std::nothrow) gpio_chip();
    if (object->chip == nullptr) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    try {
        std::string refused_path;
        const int result = object->chip->find(label, refused_path);
        if (result == 0)
            return reinterpret_cast<PyObject *>(object);
        Py_DECREF(object);
        if (result == -ENOENT)
            return new_reference(Py_None);
        return raise_os_error(-result, refused_path.c_str());
    } catch (const std::bad_alloc &) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
}

PyObject *read_revision(PyObject * /*module*/, PyObject * /*unused*/)
{
    uint32_t code = 0;
    switch (read_board_revision(code)) {
    case revision_source::device_tree:
        // "k" takes an unsigned long, hence the cast from uint32_t. The path string says which
        // source supplied the code.
        return Py_BuildValue("(ks)", static_cast<unsigned long>(code), device_tree_revision);
    case revision_source::cpuinfo:
        return Py_BuildValue("(ks)", static_cast<unsigned long>(code), cpuinfo);
    case revision_source::none:
        break;
    }
    return new_reference(Py_None);
}

PyObject *firmware_revision(PyObject * /*module*/, PyObject * /*unused*/)
{
    // The mailbox is opened and closed on every call, and no handle is kept between calls. The
    // exit hook set in init_module flushes sys.stdout and sys.stderr if the channel ends the
    // process.
    const int mailbox = rpi_firmware_open();
    const uint32_t code = board_revision(mailbox);
    rpi_firmware_close(mailbox);
    return PyLong_FromUnsignedLong(code);
}

// These strings are what camera_led reports as the road. Any enumerator not listed also maps to
// "none".
const char *road_name(led_road road)
{
    switch (road) {
    case led_road::soc_gpio:
        return "soc";
    case led_road::firmware_line:
        return "firmware";
    case led_road::carrier_board:
        return "carrier";
    case led_road::none:
        break;
    }
    return "none";
}

PyObject *led_of(PyObject * /*module*/, PyObject *code_object)
{
    uint32_t code = 0;
    if (!read_code(code_object, code))
        return nullptr;
    // When either the line number or the line name is missing, both come back as None, whatever
    // the road. Otherwise "N" takes over the reference to the name's text.
    const struct camera_led led = camera_led_of(code);
    if (led.line < 0 || led.line_name == nullptr)
        return Py_BuildValue("(sOO)", road_name(led.road), Py_None, Py_None);
    return Py_BuildValue("(siN)", road_name(led.road), led.line, pyt_text(led.line_name));
}

PyObject *model(PyObject * /*module*/, PyObject *code_object)
{
    uint32_t code = 0;
    if (!read_code(code_object, code))
        return nullptr;
    return pyt_text(board_model(code));
}

PyObject *outputs_persist(PyObject * /*module*/, PyObject * /*unused*/)
{
    // A tri-state result: negative maps to None (the kernel does not say), 0 to False, and
    // anything positive to True.
    const int persist = soc_outputs_persist();
    if (persist < 0)
        return new_reference(Py_None);
    return PyBool_FromLong(persist);
}

PyObject *probe(PyObject * /*module*/, PyObject *args)
{
    const char *path = nullptr;
    int write = 0;
    if (PyArg_ParseTuple(args, "si:probe_open", &path, &write) == 0)
        return nullptr;
    // As each road opens its node: a chip read-write, the mailbox read-only.
    const int flags = write != 0 ? O_RDWR | O_CLOEXEC : O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // probe_open's result is negated, so, as the method's text says, success gives 0 and a refused
    // open gives its positive errno.
    return pyt_box_int(-probe_open(path, flags));
}

// Seconds on CLOCK_MONOTONIC: Python 2.7 has no time.monotonic, and its
// time.time jumps with the wall clock, which a months-long run will see set.
PyObject *monotonic(PyObject * /*self*/, PyObject * /*unused*/)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds plus nanoseconds as a fraction: 12 s and 500000000 ns give 12.5.
    return PyFloat_FromDouble(static_cast<double>(now.tv_sec) +
                              static_cast<double>(now.tv_nsec) / 1e9);
}

PyMethodDef module_methods[] = {
    {const_cast<char *>("board_revision"), pyt_method(read_revision), METH_NOARGS,
     "(code, path read) from the device tree or /proc/cpuinfo, or None."},
    {const_cast<char *>("firmware_revision"), pyt_method(firmware_revision), METH_NOARGS,
     "The code the firmware reports through /dev/vcio; ends the process on failure."},
    {const_cast<char *>("camera_led"), pyt_method(led_of), METH_O,
     "(road, line, line name) of the camera LED; road is soc, firmware, none or carrier."},
    {const_cast<char *>("board_model"), pyt_method(model), METH_O, "The board's model."},
    {const_cast<char *>("soc_outputs_persist"), pyt_method(outputs_persist), METH_NOARGS,
     "Whether a released SoC output keeps its level; None when the kernel does not say."},
    {const_cast<char *>("probe_open"), pyt_method(probe), METH_VARARGS,
     "probe_open(path, write) -> 0, or the errno of a refused open."},
    {const_cast<char *>("camera_power"), pyt_method(new_camera_power), METH_NOARGS,
     "A CameraPower that has not looked for the regulators yet."},
    {const_cast<char *>("calling"), pyt_method(calling), METH_VARARGS,
     "calling(function, value) -> on or off (as value is true or not), a callable that calls "
     "function(value)."},
    {const_cast<char *>("find_chip"), pyt_method(find_chip), METH_VARARGS,
     "The GPIO chip with this label, or None; OSError when a node could not be opened."},
    {const_cast<char *>("monotonic"), pyt_method(monotonic), METH_NOARGS,
     "Seconds on the monotonic clock, which a change of the wall clock leaves alone."},
    {nullptr, nullptr, 0, nullptr},
};

// The firmware channel ends the process on failure: what the program had
// written to sys.stdout and sys.stderr goes out first, as pyTallowick does.
void flush_python_streams()
{
    if (Py_IsInitialized() == 0 || !pyt_thread_holds_gil())
        return;
    // The pending exception is saved around the flushes, and each flush's own failure is cleared.
    // This way a failing stdout does not keep stderr from being flushed, and the caller's
    // exception is the same afterwards.
    PytSavedError pending = pyt_save_error();
    for (const char *name : {"stdout", "stderr"}) {
        PyObject *stream = PySys_GetObject(const_cast<char *>(name));
        PyObject *result = stream == nullptr || stream == Py_None
                               ? nullptr
                               : PyObject_CallMethod(stream, const_cast<char *>("flush"), nullptr);
        Py_XDECREF(result);
        PyErr_Clear();
    }
    pyt_restore_error(pending);
}

PyObject *init_module()
{
    // This wires switch_call into switch_type through the call field's offset. It must come before
    // PyType_Ready, which fixes the type's slots. A failing PyType_Ready leaves its exception set,
    // and nothing has been created yet to release.
    pyt_callable_without_arguments<switch_call>(switch_type, offsetof(SwitchObject, call));
    if (PyType_Ready(&chip_type) < 0 || PyType_Ready(&line_type) < 0 ||
        PyType_Ready(&switch_type) < 0 || PyType_Ready(&power_type) < 0)
        return nullptr;
    PyObject *module = pyt_create_module(module_name, module_methods, module_doc);
    if (module == nullptr)
        return nullptr;
    // The chips' labels and the expander's numbering come from the core, which
    // finds the chips by them.
    if (PyObject_SetAttrString(module, "Chip", reinterpret_cast<PyObject *>(&chip_type)) < 0 ||
        PyObject_SetAttrString(module, "Line", reinterpret_cast<PyObject *>(&line_type)) < 0 ||
        PyObject_SetAttrString(module, "CameraPower", reinterpret_cast<PyObject *>(&power_type)) <
            0 ||
        PyModule_AddStringConstant(module, "SOC_CHIP", soc_chip_label) < 0 ||
        PyModule_AddStringConstant(module, "EXPANDER_CHIP", expander_chip_label) < 0 ||
        PyModule_AddIntConstant(module, "FIRST_EXPANDER_LINE", expander_first_firmware_line) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The hook is installed only once every attribute is in place, so a failed import leaves any
    // earlier hook as it was.
    rpi_firmware_set_exit_hook(flush_python_streams);
    return module;
}

} // namespace

PYT_MODULE_ENTRY(_kernel, init_module)
