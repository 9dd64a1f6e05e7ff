"""Reference cycles through records and method objects are collected, and records shared between
threads stay whole."""

from __future__ import annotations

import gc
import sys
import threading
import weakref

import pytest

from lantaris.check.db import output

from .conftest import run_python

App = output.AppCheckData
File = App.FileCheckData


# ---- garbage collection ----------------------------------------------------------------------

def self_attribute():
    record = App("/a")
    record.me = record
    return record


def record_in_its_own_list():
    record = App("/a")
    record.compatible_data["elf"] = [record]
    return record


def record_as_its_own_path_and_key():
    record = App("/a")
    record.app_path = record
    record.compatible_data[record] = [File(record, record, compatible=record)]
    return record


def dependency_in_a_list_holding_itself():
    dep = File("f")
    group = [dep]
    group.append(group)
    dep.dep_lib_path = group
    record = App("/a")
    record.compatible_data["elf"] = group
    return dep


def bound_method_on_the_record():
    record = App("/a")
    record.method = record.add
    record.compatible_data = {"elf": [File(record.as_dict)]}
    return record


def form_holding_the_record():
    record = App("/a")
    record.add("elf", record, "p", "v", "l", "fn")
    record.form = record.as_dict()
    record.form["compatible_data"]["elf"].append(record.form)
    return record


def records_holding_each_other():
    first, second = App("/a"), App("/b")
    first.other, second.other = second, first
    first.add("elf", second, "p", "v", "l", "fn")
    second.compatible_data["elf"] = first.compatible_data["elf"]
    return first


def subclass_instance_in_a_cycle():
    class Local(App):
        class FileCheckData(File):
            pass

    record = Local("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    record.compatible_data["elf"][0].owner = record
    return record


@pytest.mark.parametrize(
    "build",
    [self_attribute, record_in_its_own_list, record_as_its_own_path_and_key,
     dependency_in_a_list_holding_itself, bound_method_on_the_record, form_holding_the_record,
     records_holding_each_other, subclass_instance_in_a_cycle],
)
def test_cycles_through_records_are_collected(build):
    gc.collect()
    ref = weakref.ref(build())
    gc.collect()
    assert ref() is None


def test_cycles_found_by_a_collection_started_inside_a_method():
    # Collections started by allocations inside the methods themselves find the same garbage.
    refs = []
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(50):
            refs.append(weakref.ref(self_attribute()))
            record = App("/b")
            record.add("elf", "f", "p", "v", "l", "fn")
            App.as_instance(record.as_dict())
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_method_objects_take_part_in_collection():
    # A method object taken out of its class, whose __dict__ refers to itself and to a record
    # that refers back to it, is collected with the record. Run apart: the class must lose it.
    result = run_python("""
        import gc, weakref
        from lantaris.check.db import output
        App = output.AppCheckData
        File = App.FileCheckData
        refs = []
        for cls, name in [(App, "add"), (App, "as_dict"), (File, "as_dict"), (App, "__repr__")]:
            function = vars(cls)[name]
            delattr(cls, name)
            record = App("/a")
            function.me = function
            function.record = record
            record.function = function
            function.__defaults__ = (record,)
            function.__annotations__ = {"self": record}
            function.__kwdefaults__ = {"x": function}
            refs += [weakref.ref(function), weakref.ref(record)]
            del function, record
        # The property holds the getter of compatible; through a cycle the two go together.
        getter = vars(App)["compatible"].fget
        delattr(App, "compatible")
        getter.me = getter
        refs.append(weakref.ref(getter))
        del getter
        gc.collect()
        print([ref() is None for ref in refs].count(False))
    """)
    assert result.stdout.strip() == "0", result.stderr


def test_traversal_reports_what_a_method_object_holds():
    function = vars(App)["add"]
    marker = object()
    function.marker = marker
    try:
        held = gc.get_referents(function)
        assert function.__dict__ in held and function.__defaults__ in held
        assert any(marker in gc.get_referents(obj) for obj in held if isinstance(obj, dict))
    finally:
        del function.marker


# ---- threads -------------------------------------------------------------------------------

@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class Slow:
    """A dependency stand-in whose members run bytecode, so that threads switch inside walks."""

    def __init__(self, status):
        self._status = status

    @property
    def compatible(self):
        for _ in range(3):
            pass
        return self._status

    def as_dict(self):
        for _ in range(3):
            pass
        return {"file_path": "slow", "dep_pkg_name": "", "dep_pkg_version": "",
                "dep_lib_path": "", "dep_func_name": "", "compatible": self._status}


def run_threads(*targets):
    errors = []
    barrier = threading.Barrier(len(targets))

    def wrap(target):
        def run():
            barrier.wait()
            try:
                target()
            except BaseException as error:  # noqa: BLE001 - reported by the test
                errors.append(error)
        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(t.is_alive() for t in threads)
    return errors


ADDERS = 4
PER_THREAD = 400


def test_threads_adding_and_reading_one_record(fast_switching):
    record = App("/shared")
    keys = ["elf", "so", "jar"]
    for key in keys:  # every type key exists from the start, so the mapping keeps its size
        record.compatible_data[key] = [Slow(1)]
    done = threading.Event()
    seen = []

    def adder(number):
        def run():
            for i in range(PER_THREAD):
                record.add(keys[i % 3], f"{number}:{i}", "p", "v", "l", "fn", (i + number) % 2)
        return run

    def reader():
        while not done.is_set():
            status = record.compatible
            form = record.as_dict()
            assert status in (1, 0, -1) and list(form)[-1] == "compatible_data"
            seen.append(status)

    adders = [adder(n) for n in range(ADDERS)]
    finished = []

    def counted(run):
        def wrapped():
            try:
                run()
            finally:
                finished.append(1)
                if len(finished) == ADDERS:
                    done.set()
        return wrapped

    errors = run_threads(*(counted(a) for a in adders), reader, reader)
    assert errors == []
    assert seen  # the readers ran while the adders did
    records = [r for key in keys for r in record.compatible_data[key] if isinstance(r, File)]
    assert len(records) == ADDERS * PER_THREAD
    for number in range(ADDERS):
        mine = [r.file_path for key in keys for r in record.compatible_data[key]
                if isinstance(r, File) and r.file_path.startswith(f"{number}:")]
        assert sorted(mine, key=lambda p: int(p.split(":")[1])) == \
            [f"{number}:{i}" for i in range(PER_THREAD)]
        for key_index, key in enumerate(keys):  # per key, each thread's records in its order
            order = [int(r.file_path.split(":")[1]) for r in record.compatible_data[key]
                     if isinstance(r, File) and r.file_path.startswith(f"{number}:")]
            assert order == sorted(order) and all(i % 3 == key_index for i in order)
    assert record.compatible == 0


def test_threads_adding_new_type_keys_while_others_walk(fast_switching):
    # New type keys change the size of the mapping a walk goes over: the walks may then stop
    # with the documented RuntimeError, and nothing else.
    record = App("/shared")
    record.compatible_data["slow"] = [Slow(0) for _ in range(20)]
    done = threading.Event()
    outcomes = []

    def adder(number):
        def run():
            try:
                for i in range(300):
                    record.add((number, i % 50), "f", "p", "v", "l", "fn", -1)
            finally:
                done.set()
        return run

    def reader():
        while not done.is_set():
            for walk in (lambda: record.compatible, record.as_dict,
                         lambda: App.as_instance(record.as_dict())):
                try:
                    walk()
                    outcomes.append("ok")
                except RuntimeError as error:
                    assert str(error) == "dictionary changed size during iteration"
                    outcomes.append("changed")

    errors = run_threads(adder(0), adder(1), reader, reader)
    assert errors == []
    assert sum(len(v) for k, v in record.compatible_data.items() if k != "slow") == 600
    assert record.compatible == -1


def test_threads_converting_saving_and_loading_one_record(fast_switching, memory_store):
    record = App("/shared")
    form = {"compatible_data": {"elf": [{"file_path": "x", "dep_pkg_name": "",
                                         "dep_pkg_version": "", "dep_lib_path": "",
                                         "dep_func_name": "", "compatible": 0}] * 20}}

    def converter():
        for _ in range(50):
            record._covert_to_obj(form["compatible_data"])

    def saver():
        for _ in range(50):
            record.save_to_db()
            App.get_from_db("/shared")

    def replacer():
        for _ in range(50):
            App.as_instance(record.as_dict())

    memory_store.forms["/shared"] = App("/shared").as_dict()
    errors = run_threads(converter, converter, saver, replacer)
    assert errors == []
    assert len(record.compatible_data["elf"]) == 2 * 50 * 20
    assert record.compatible == 0


def test_threads_with_a_record_whose_data_is_replaced(fast_switching):
    # One thread keeps replacing and emptying what the others walk and fill.
    record = App("/shared")
    stop = threading.Event()
    allowed = (AttributeError, RuntimeError, TypeError)

    def vandal():
        try:
            for i in range(2000):
                if i % 3 == 0:
                    record.compatible_data = {"elf": [Slow(0), Slow(-1)]}
                elif i % 3 == 1:
                    record.compatible_data.clear()
                else:
                    record.compatible_data = None
        finally:
            record.compatible_data = {}
            stop.set()

    def worker():
        while not stop.is_set():
            for call in (lambda: record.add("elf", "f", "p", "v", "l", "fn"),
                         lambda: record.compatible, record.as_dict,
                         lambda: record._covert_to_obj({"so": [{"file_path": "g",
                                                                "dep_pkg_name": "",
                                                                "dep_pkg_version": "",
                                                                "dep_lib_path": "",
                                                                "dep_func_name": ""}]})):
                try:
                    call()
                except allowed:
                    pass

    errors = run_threads(vandal, worker, worker, worker)
    assert errors == []
    record.add("elf", "f", "p", "v", "l", "fn")
    assert record.compatible == 1
