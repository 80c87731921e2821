import os
x=1
y = [e for x in a if c]
class A(B):
    x = 1
    def __init__(self): pass
    @staticmethod
    def g(): return 1; print(2)
X = {
  'a': f,
  'b': g,
  'c': h,
}
if __name__ == '__main__':
    main()
s = f'{x!r:>{w}}' 'a\tb'; bb = b'\x00"'
z = 1.0, 1., 1e0, 0x10, 3j, 1e400, 10**100, 123456789012345678901234567890
