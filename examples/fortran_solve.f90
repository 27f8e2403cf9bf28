! Solving dense general systems from Fortran with the LU drivers ZGESV and
! DGESV of the tarnex shared object.  The calls are ordinary external calls
! with LAPACK's argument lists; gfortran names them zgesv_ and dgesv_.
!
! Each system is solved for two right-hand sides held with a leading
! dimension larger than the order; the solutions are checked by their
! normwise backward error, and the program stops with a non-zero status if
! any check fails.
program fortran_solve
  implicit none
  integer, parameter :: dp = kind(0.0d0)
  integer, parameter :: n = 5, nrhs = 2, lda = 6, ldb = 7
  real(dp), parameter :: tol = 1.0e-13_dp

  complex(dp) :: za(lda, n), za0(lda, n), zb(ldb, nrhs), zb0(ldb, nrhs)
  real(dp) :: da(lda, n), da0(lda, n), db(ldb, nrhs), db0(ldb, nrhs)
  integer :: ipiv(n), info, i, j
  real(dp) :: err
  logical :: ok
  external :: zgesv, dgesv

  ok = .true.

  ! Integer-valued matrices with a zero in the (1,1) position, so the
  ! elimination has to interchange rows.
  do j = 1, n
    do i = 1, n
      za0(i, j) = cmplx(mod(3*i + 5*j, 7) - 3, mod(i*j, 5) - 2, kind=dp)
      da0(i, j) = real(mod(2*i + 3*j*j, 11) - 5, dp)
    end do
  end do
  za0(1, 1) = (0.0_dp, 0.0_dp)
  da0(1, 1) = 0.0_dp
  do j = 1, nrhs
    do i = 1, n
      zb0(i, j) = cmplx(i, -j, kind=dp)
      db0(i, j) = real(i - 2*j, dp)
    end do
  end do

  ! --- double complex
  za = za0
  zb = zb0
  info = -1
  call zgesv(n, nrhs, za, lda, ipiv, zb, ldb, info)
  if (info /= 0) then
    print '(a, i0)', 'ZGESV: info = ', info
    ok = .false.
  end if
  do j = 1, nrhs
    err = maxval(abs(matmul(za0(1:n, 1:n), zb(1:n, j)) - zb0(1:n, j))) / &
          (maxval(sum(abs(za0(1:n, 1:n)), dim=2)) * maxval(abs(zb(1:n, j))) + &
           maxval(abs(zb0(1:n, j))))
    print '(a, i0, a, es10.3)', 'ZGESV: right-hand side ', j, ', backward error ', err
    if (.not. (err < tol)) ok = .false.
  end do

  ! --- double
  da = da0
  db = db0
  info = -1
  call dgesv(n, nrhs, da, lda, ipiv, db, ldb, info)
  if (info /= 0) then
    print '(a, i0)', 'DGESV: info = ', info
    ok = .false.
  end if
  do j = 1, nrhs
    err = maxval(abs(matmul(da0(1:n, 1:n), db(1:n, j)) - db0(1:n, j))) / &
          (maxval(sum(abs(da0(1:n, 1:n)), dim=2)) * maxval(abs(db(1:n, j))) + &
           maxval(abs(db0(1:n, j))))
    print '(a, i0, a, es10.3)', 'DGESV: right-hand side ', j, ', backward error ', err
    if (.not. (err < tol)) ok = .false.
  end do

  if (.not. ok) error stop 'fortran_solve: a solution failed its check'
  print '(a)', 'fortran_solve: all solutions pass'
end program fortran_solve
