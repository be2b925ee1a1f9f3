#!/usr/bin/python3
"""A Modbus RTU slave (pymodbus) on a serial device: holding registers 0..199 hold 1000 + their
address; SIGSTOP/SIGCONT make it stop and start answering.   modbus_slave.py DEVICE [ADDRESS]"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

logging.basicConfig(level=logging.ERROR)
device = sys.argv[1]
address = int(sys.argv[2]) if len(sys.argv) > 2 else 1
block = ModbusSequentialDataBlock(0, [1000 + i for i in range(200)])
slave = ModbusSlaveContext(hr=block, zero_mode=True)
StartSerialServer(context=ModbusServerContext(slaves={address: slave}, single=False), framer=ModbusRtuFramer,
                  port=device, baudrate=115200, timeout=0.005)
