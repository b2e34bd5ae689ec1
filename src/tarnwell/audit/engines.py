"""Where an audit's batches run: each engine is a `concurrent.futures.Executor` and what its tasks are given.

- `Inline`: in this process, one batch after another (one worker, or a
  source only this process can read, such as `memory://`).
- `LocalPool`: a process pool on this machine, its workers started by a
  fork server; each worker loads the registry once, in the pool's
  initializer, and tasks name the settings by key.
- `DaskEngine`: a Dask cluster, an existing one (`--scheduler`) or a
  `LocalCluster` started here (`--dask-local N`), through
  `Client.get_executor()`. Tasks carry the settings (the registry's bytes);
  each worker process loads the registry the first time and keeps it.
- `ExecutorEngine`: any other executor a caller brings.

Dask is imported only by `DaskEngine`.
"""

from __future__ import annotations

import concurrent.futures
import concurrent.futures.process
import copyreg
import importlib
import multiprocessing
import os
import signal
import threading
import time
from typing import Any, Callable

import tarnwell
from tarnwell.audit import examine
from tarnwell.audit.examine import Settings


class EngineError(Exception):
    """An engine that cannot start: Dask missing, a scheduler that does not answer."""


class Engine:
    """An executor, the first argument of every task, and the number of batches it runs at once."""

    name = "engine"

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.workers = 1
        self.settings_ref: Any = settings
        self.executor: concurrent.futures.Executor = InlineExecutor()

    def is_broken(self, e: BaseException) -> bool:
        """Whether the executor can take no more tasks after this failure."""
        return False

    def renew(self) -> None:
        """A working executor in place of a broken one."""

    def close(self) -> None:
        self.executor.shutdown(wait=True, cancel_futures=True)

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class InlineExecutor(concurrent.futures.Executor):
    """Runs each task when it is submitted, in this process."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> concurrent.futures.Future[Any]:
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except Exception as e:
            future.set_exception(e)
        return future


class Inline(Engine):
    name = "inline"


def pool_start(settings: Settings, driver: int) -> None:
    # Ctrl-C is the driver's to handle; a worker ends with the pool.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=orphaned, args=(driver,), daemon=True).start()
    examine.start(settings)


def orphaned(driver: int) -> None:
    """Ends this worker once its driver is gone: a killed driver (SIGKILL) closes no pool, and
    its workers (children of the fork server, not of the driver) would wait for work for ever."""
    while True:
        try:
            os.kill(driver, 0)
        except ProcessLookupError:
            os._exit(1)
        except PermissionError:
            pass  # alive, under another user: not ours to judge
        time.sleep(0.5)


class LocalPool(Engine):
    def __init__(self, settings: Settings, workers: int) -> None:
        super().__init__(settings)
        self.workers = workers
        self.name = f"local {workers}"
        self.settings_ref = settings.key
        self.executor = self.pool()

    def pool(self) -> concurrent.futures.ProcessPoolExecutor:
        # Workers come from a fork server, not from this process: a process that runs threads of its
        # own (a notebook, a Dask client, an allocator's) may hold a lock at the moment it forks,
        # and its forked child would wait for that lock for ever.
        methods = multiprocessing.get_all_start_methods()
        context = multiprocessing.get_context("forkserver" if "forkserver" in methods else None)
        return concurrent.futures.ProcessPoolExecutor(max_workers=self.workers, mp_context=context,
                                                      initializer=pool_start, initargs=(self.settings, os.getpid()))

    def is_broken(self, e: BaseException) -> bool:
        return isinstance(e, concurrent.futures.process.BrokenProcessPool)

    def renew(self) -> None:
        self.executor.shutdown(wait=False, cancel_futures=True)
        self.executor = self.pool()


class ExecutorEngine(Engine):
    """An executor the caller made and keeps (it is not shut down here)."""

    def __init__(self, settings: Settings, executor: concurrent.futures.Executor, workers: int) -> None:
        super().__init__(settings)
        self.executor = executor
        self.workers = workers
        self.name = type(executor).__name__

    def close(self) -> None:
        pass


def import_dask() -> Any:
    """`dask.distributed`, by name and untyped (the engine needs only the executor Dask gives).

    Importing it installs tblib's reducer for every exception class there is,
    NativeError's included, and tblib's pickles the class by its module,
    `_native`, which no other process can import: NativeError would no longer
    cross a process pool. Ours is put back.
    """
    before = copyreg.dispatch_table.get(tarnwell.NativeError)
    try:
        return importlib.import_module("dask.distributed")
    finally:
        if before is not None:
            copyreg.dispatch_table[tarnwell.NativeError] = before


class DaskEngine(Engine):
    def __init__(self, settings: Settings, scheduler: str | None = None, local_workers: int | None = None) -> None:
        super().__init__(settings)
        try:
            distributed = import_dask()
        except ImportError:
            raise EngineError("Dask is not installed: pip install 'tarnwell[audit]'") from None
        Client, LocalCluster = distributed.Client, distributed.LocalCluster
        self.cluster: Any = None
        try:
            if scheduler is not None:
                self.client = Client(scheduler, timeout="30s")
                self.name = f"dask {scheduler}"
            else:
                assert local_workers is not None
                self.cluster = LocalCluster(n_workers=local_workers, threads_per_worker=1, processes=True,
                                            host="127.0.0.1", dashboard_address=None)
                self.client = Client(self.cluster)
                self.name = f"dask-local {local_workers}"
        except (OSError, TimeoutError) as e:
            if self.cluster is not None:
                self.cluster.close()
            raise EngineError(f"cannot reach the Dask scheduler {scheduler}: {e}") from None
        self.workers = max(1, sum(self.client.nthreads().values()))
        self.executor = self.client.get_executor(pure=False)

    def close(self) -> None:
        try:
            self.executor.shutdown(wait=False)
        finally:
            self.client.close()
            if self.cluster is not None:
                self.cluster.close()
